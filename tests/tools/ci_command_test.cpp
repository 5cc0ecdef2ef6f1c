// CI proves what a new user types: .ci/run runs the README's test command
// byte for byte.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The first line, after the first line that begins with `marker`, that is
// neither empty, nor a comment, nor a code fence.
std::string command_after(const std::vector<std::string>& lines, const std::string& marker) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(marker, 0) != 0) continue;
    for (size_t j = i + 1; j < lines.size(); ++j)
      if (!lines[j].empty() && lines[j][0] != '#' && lines[j].rfind("```", 0) != 0) return lines[j];
  }
  return "";
}

TEST(CiCommand, CiRunsTheReadmeTestCommandExactly) {
  const std::string source = LKM_SOURCE_DIR;
  const std::string readme = command_after(lines_of(read_file(source + "/README.md")), "Build and run every test:");
  const std::string ci = command_after(lines_of(read_file(source + "/.ci/run")), "# The README's test command");
  ASSERT_NE(readme, "") << "README.md: no command after \"Build and run every test:\"";
  EXPECT_EQ(ci, readme);
  // Release comes from the project's own default, not from the command.
  EXPECT_EQ(readme.find("CMAKE_BUILD_TYPE"), std::string::npos) << readme;
}

}  // namespace
