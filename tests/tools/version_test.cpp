// `--version` alone prints the program's name and the suite's version; with
// anything else it stays what it was, an unknown option.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/run_program.h"

namespace {

const char* const programs[] = {"Tovu-SVM-train", "Tovu-SVM-predict", "Kelmo", "KelmoSVM", "Ostrel", "KelmoSVM-nr"};

TEST(Version, EveryProgramPrintsItsNameAndTheOneVersion) {
  std::string version;
  for (const char* name : programs) {
    const program_result r = run_program(name, {"--version"});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.err, "") << name;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex(std::string(name) + " ([0-9]+\\.[0-9]+\\.[0-9]+)\n")))
        << r.out;
    if (version.empty()) version = m[1];
    EXPECT_EQ(m[1], version) << name;
  }
}

TEST(Version, WithOtherArgumentsItIsAnUnknownOption) {
  for (const char* name : programs) {
    const program_result r = run_program(name, {"--version", "x", "y", "z"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "Unknown option: --\n") << name;
    EXPECT_EQ(r.out.find("Usage"), 0u) << name;
  }
}

}  // namespace
