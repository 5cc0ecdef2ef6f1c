// The README's program examples work as written and leave the source folder
// clean: every `build/bin/...` command of its shell blocks runs, in the
// README's order, in a fresh git repository holding the README, the example
// data and .gitignore (build/bin there is the built programs), and afterwards
// `git status --porcelain` in that repository is empty.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// The program commands of the README's ```sh blocks; a line of several
// commands joined by && contributes those that run a built program.
std::vector<std::string> readme_commands(const std::string& readme) {
  std::vector<std::string> commands;
  std::istringstream in(readme);
  bool in_sh = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      in_sh = !in_sh && line == "```sh";
      continue;
    }
    if (!in_sh) continue;
    for (size_t start = 0; start <= line.size();) {
      size_t end = line.find(" && ", start);
      if (end == std::string::npos) end = line.size();
      const std::string part = line.substr(start, end - start);
      if (part.rfind("build/bin/", 0) == 0) commands.push_back(part);
      start = end + 4;
    }
  }
  return commands;
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReadmeExamples, RunAndWriteOnlyUnderBuild) {
  if (shell("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  const std::string source = LKM_SOURCE_DIR;
  const std::vector<std::string> commands = readme_commands(read_file(source + "/README.md"));
  // The quick start's two programs and at least one example of each program.
  ASSERT_GE(commands.size(), 8u);

  temp_dir repo;
  const std::string at = "cd '" + repo.path() + "' && ";
  const std::string git = "git -c user.name=t -c user.email=t@t -c commit.gpgsign=false ";
  ASSERT_EQ(shell("cp -R '" + source + "/README.md' '" + source + "/.gitignore' '" + source + "/examples' '" +
                  repo.path() + "'"),
            0);
  ASSERT_EQ(shell(at + "git init -q && " + git + "add -A && " + git + "commit -q -m fixture"), 0);
  ASSERT_EQ(shell(at + "mkdir build && ln -s '" + std::string(LKM_BIN_DIR) + "' build/bin"), 0);

  std::string script = "set -e\n";
  for (const std::string& c : commands) script += c + " > /dev/null\n";
  write_file(repo.file("examples.sh"), script);
  EXPECT_EQ(shell(at + "sh examples.sh 2> examples.err"), 0) << read_file(repo.file("examples.err"));
  // The status goes into .git/, which git status does not look at.
  ASSERT_EQ(shell(at + "rm examples.sh examples.err && git status --porcelain --untracked-files=all > .git/status.txt"),
            0);
  EXPECT_EQ(read_file(repo.file(".git/status.txt")), "");
}

}  // namespace
