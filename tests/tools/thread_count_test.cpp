// The thread count never shows: every program run with LKM_THREADS=1 and
// with 4 threads writes the same standard output, standard error, exit
// status and files, byte for byte. The fixtures give every thread work: 300
// training points make a few dozen local SVMs, test points and per-sample
// SVMs, and the selection runs score more rows than there are threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "data/threads.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/program_runs.h"

namespace {

std::string run_with_threads(const compared_run& run, const char* threads) {
  temp_dir dir;
  copy_fixtures(dir);
  setenv("LKM_THREADS", threads, 1);
  if (!run.model_from.empty()) {
    const program_result trained = run_program("Tovu-SVM-train", run.model_from, dir.path());
    EXPECT_EQ(trained.status, 0) << trained.err;
  }
  const std::string text = observed(run_program(run.program, run.args, dir.path()), dir, run);
  unsetenv("LKM_THREADS");
  return text;
}

class ThreadCount : public testing::TestWithParam<compared_run> {};

TEST_P(ThreadCount, FourThreadsWriteWhatOneWrites) {
  const compared_run& run = GetParam();
  const std::string one = run_with_threads(run, "1");
  ASSERT_NE(one.find("status 0\n"), std::string::npos) << one;
  const std::string four = run_with_threads(run, "4");
  EXPECT_TRUE(one == four) << run.name << ": one thread\n" << one << "\nfour threads\n" << four;
}

INSTANTIATE_TEST_SUITE_P(Programs, ThreadCount, testing::ValuesIn(compared_runs),
                         [](const testing::TestParamInfo<compared_run>& info) {
                           return std::string(info.param.name);
                         });

TEST(ThreadSetting, OnlyPositiveDecimalIntegersCount) {
  struct parse_case {
    const char* text;
    int threads;  // 0: not a thread count
  };
  const parse_case cases[] = {
      {"1", 1}, {"4", 4}, {"0012", 12}, {"2147483647", 2147483647},
      {"0", 0}, {"-2", 0}, {"+2", 0}, {" 2", 0}, {"2 ", 0}, {"2x", 0}, {"", 0},
      {"1.5", 0}, {"2147483648", 0}, {"99999999999999999999", 0},
  };
  for (const parse_case& c : cases) EXPECT_EQ(parse_thread_count(c.text), c.threads) << c.text;
}

TEST(ThreadSetting, ABadValueWarnsOnceAndTheRunGoesOn) {
  temp_dir dir;
  write_file(dir.file("ring_train.txt"), read_file(fixtures + "ring_train.txt"));
  const std::vector<std::string> args = {"-S", "1", "-K", "30", "ring_train.txt", "m.model"};
  const program_result plain = run_program("Tovu-SVM-train", args, dir.path());
  const std::string model = read_file(dir.file("m.model"));
  setenv("LKM_THREADS", "four", 1);
  const program_result bad = run_program("Tovu-SVM-train", args, dir.path());
  unsetenv("LKM_THREADS");
  EXPECT_EQ(bad.status, 0);
  EXPECT_EQ(bad.out, plain.out);
  EXPECT_EQ(bad.err, "LKM_THREADS=\"four\" is not a positive integer; using " +
                         std::to_string(affinity_thread_count()) + " threads\n" + plain.err);
  EXPECT_EQ(read_file(dir.file("m.model")), model);
}

}  // namespace
