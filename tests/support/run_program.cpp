/*
 * Starts a program as a child process, waits for it and returns its exit status with the text of
 * both output streams. The streams go to files in a temporary directory, so the child cannot stall
 * on a full pipe while the parent waits. run_program is the same path with an empty hook.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {
constexpr int sanitizer_status = 86;  // exitcode in .ci/sanitize
}  // namespace

std::string program_path(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  return std::string(LKM_BIN_DIR) + "/" + name;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

program_result run_program(const std::string& name, const std::vector<std::string>& args,
                           const std::string& cwd) {
  return run_program_with(name, args, cwd, [] {});
}

program_result run_program_with(const std::string& name, const std::vector<std::string>& args,
                                const std::string& cwd, const std::function<void()>& in_child,
                                const std::string& stdout_path) {
  // Lives until the function returns, so the stream files are read before their directory is
  // removed.
  temp_dir streams;
  const std::string out_path = stdout_path.empty() ? streams.file("stdout") : stdout_path;
  const std::string err_path = streams.file("stderr");
  const std::string path = program_path(name);

  // Holds pointers into `path` and `args` without copying; execv needs the closing null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Leaves no pending stdio text for the child to inherit a copy of.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Opened before chdir, so a relative `stdout_path` is resolved in the caller's directory.
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0) _exit(127);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    in_child();
    execv(path.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers inherited from the test
    // process.
    _exit(127);
  }
  program_result result;
  int wstatus = 0;
  // A failed fork, a failed wait or death by a signal leaves the status at -1.
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (stdout_path.empty()) result.out = read_file(out_path);
  result.err = read_file(err_path);
  // The sanitizer check gives its reports this status, so that a test which
  // only expects a failure cannot pass over one.
  if (result.status == sanitizer_status)
    ADD_FAILURE() << name << " ended with a sanitizer report:\n" << result.err;
  return result;
}
