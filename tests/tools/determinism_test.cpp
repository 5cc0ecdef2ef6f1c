// Every program gives byte-identical standard output, standard error, status
// and files on every run with the same inputs and options, on any number of
// threads and from any working directory: a sequence of runs covering each
// program's modes (random draws included: folds, model selection, editing)
// is played on one thread, then again in the same folder over its own
// earlier outputs, in a folder at another depth on three threads, and from /
// with absolute file names on the default thread count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string data_dir = std::string(LKM_SOURCE_DIR) + "/tests/tools/golden/";

struct step {
  const char* program;
  // Arguments; one starting with '@' names a file of the run's folder.
  std::vector<std::string> args;
  std::vector<std::string> outputs;  // files the step writes
};

const std::vector<step> steps = {
    {"Tovu-SVM-train", {"-K", "40", "@train.txt", "@m.model"}, {"m.model"}},
    {"Tovu-SVM-train", {"-b", "1", "-t", "1", "-K", "40", "@train.txt", "@mb.model"}, {"mb.model"}},
    {"Tovu-SVM-train", {"-v", "3", "-K", "40", "@train.txt"}, {}},
    {"Tovu-SVM-train",
     {"-L", "1", "-M", "3", "-C", "0.1:10", "-G", "-0.2:-0.5", "-N", "30:60", "@train.txt", "@ms.model"},
     {"ms.model"}},
    {"Tovu-SVM-predict", {"-T", "0", "@test.txt", "@m.model", "@p0"}, {"p0"}},
    {"Tovu-SVM-predict", {"-T", "1", "@test.txt", "@ms.model", "@p1"}, {"p1"}},
    {"Tovu-SVM-predict", {"-T", "2", "-K", "3", "@test.txt", "@m.model", "@p2"}, {"p2"}},
    {"Tovu-SVM-predict", {"-b", "1", "-E", "4", "@test.txt", "@mb.model", "@pb"}, {"pb"}},
    {"Kelmo", {"-K", "3", "@train.txt", "@test.txt", "@k.out"}, {"k.out"}},
    {"Kelmo", {"-K", "1", "-v", "4", "@train.txt"}, {}},
    {"KelmoSVM", {"-K", "20", "@train.txt", "@test.txt", "@ks.out"}, {"ks.out"}},
    {"Ostrel", {"-T", "0", "-K", "10", "@train.txt", "@o0"}, {"o0", "o0.id"}},
    {"Ostrel", {"-T", "1", "-L", "1", "-M", "2", "-C", "1:10", "@train.txt", "@o1"}, {"o1"}},
    {"Ostrel", {"-T", "2", "@train.txt", "@o2"}, {"o2"}},
    {"Ostrel", {"-T", "3", "@train.txt", "@o3"}, {"o3"}},
    {"KelmoSVM-nr", {"-K", "10", "@train.txt", "@nr"}, {"nr", "nr.id"}},
};

struct observed {
  int status;
  std::string out, err;
  std::vector<std::string> files;
};

void replace_all(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

// Plays every step in `folder`, which gets the data files unless it has them.
// With `absolute`, files are named by full path and the programs run from /;
// the folder is then taken out of what they print, so that the runs compare.
// `threads` is the LKM_THREADS value, none when empty.
std::vector<observed> play(const std::string& folder, bool absolute, const std::string& threads) {
  write_file(folder + "/train.txt", read_file(data_dir + "ring_train.txt"));
  write_file(folder + "/test.txt", read_file(data_dir + "ring_test.txt"));
  const std::string prefix = absolute ? folder + "/" : "";
  std::vector<observed> seen;
  for (const step& s : steps) {
    std::vector<std::string> args;
    for (const std::string& a : s.args) args.push_back(a[0] == '@' ? prefix + a.substr(1) : a);
    program_result r = run_program_with(s.program, args, absolute ? "/" : folder, [&threads] {
      if (threads.empty())
        unsetenv("LKM_THREADS");
      else
        setenv("LKM_THREADS", threads.c_str(), 1);
    });
    if (absolute) {
      replace_all(&r.out, prefix, "");
      replace_all(&r.err, prefix, "");
    }
    observed o{r.status, r.out, r.err, {}};
    for (const std::string& f : s.outputs) o.files.push_back(read_file(folder + "/" + f));
    seen.push_back(o);
  }
  return seen;
}

void expect_same(const std::vector<observed>& want, const std::vector<observed>& got, const char* how) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    std::string call = steps[i].program;
    for (const std::string& a : steps[i].args) call += " " + a;
    SCOPED_TRACE(std::string(how) + ": " + call);
    EXPECT_EQ(got[i].status, want[i].status);
    EXPECT_TRUE(got[i].out == want[i].out) << "standard output differs";
    EXPECT_TRUE(got[i].err == want[i].err) << "standard error differs";
    for (size_t f = 0; f < steps[i].outputs.size(); ++f)
      EXPECT_TRUE(got[i].files[f] == want[i].files[f]) << steps[i].outputs[f] << " differs";
  }
}

TEST(Determinism, EveryProgramRepeatsItselfFromAnyFolder) {
  temp_dir first, second, third;
  const std::vector<observed> want = play(first.path(), false, "1");
  for (size_t i = 0; i < steps.size(); ++i) {
    ASSERT_EQ(want[i].status, 0) << steps[i].program << ": " << want[i].err;
    for (size_t f = 0; f < steps[i].outputs.size(); ++f)
      ASSERT_FALSE(want[i].files[f].empty()) << steps[i].outputs[f];
  }
  expect_same(want, play(first.path(), false, "1"), "again over its own outputs");
  const std::string deeper = second.path() + "/a/b/c";
  std::filesystem::create_directories(deeper);
  expect_same(want, play(deeper, false, "3"), "in a deeper folder on three threads");
  expect_same(want, play(third.path(), true, ""), "from / with absolute names");
}

}  // namespace
