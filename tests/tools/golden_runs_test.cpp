// Every program's observable behaviour, byte for byte: a fixed table of runs
// whose standard output, standard error, exit status and written files are
// compared with files recorded from the programs. Speed work must leave all
// of them unchanged; a run that changes on purpose is recorded again with
//   LKM_RECORD_GOLDEN=1 build/tests/tools_golden_runs_test
// which rewrites tests/tools/golden/<name>.golden from the current programs.
//
// Data: ring_* is a dense two-feature ring; grid_* is sparse (zeros left out)
// with small integer coordinates, so that it has many exactly equal
// distances and coincident points, which exercise every tie rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string golden_dir = std::string(LKM_SOURCE_DIR) + "/tests/tools/golden/";

struct golden_run {
  const char* name;
  // A training run whose model file "m.model" the run reads; not compared
  // here (its own row compares it). Empty when none is needed.
  std::vector<std::string> model_from;
  const char* program;
  std::vector<std::string> args;
  // Files the run writes, compared after the streams.
  std::vector<std::string> outputs;
};

// Runs execute in a fresh directory holding the four data files, so every
// path they print is the same on every machine.
const std::vector<golden_run> runs = {
    {"train_rbf", {}, "Tovu-SVM-train", {"-K", "40", "ring_train.txt", "m.model"}, {"m.model"}},
    {"train_linear", {}, "Tovu-SVM-train", {"-t", "0", "-K", "40", "ring_train.txt", "m.model"}, {"m.model"}},
    {"train_poly", {}, "Tovu-SVM-train", {"-t", "1", "-d", "2", "-K", "40", "ring_train.txt", "m.model"}, {"m.model"}},
    {"train_prob", {}, "Tovu-SVM-train", {"-b", "1", "-K", "40", "ring_train.txt", "m.model"}, {"m.model"}},
    {"train_cv", {}, "Tovu-SVM-train", {"-v", "4", "-K", "40", "ring_train.txt"}, {}},
    {"train_grid", {}, "Tovu-SVM-train", {"-K", "30", "-R", "0", "grid_train.txt", "m.model"}, {"m.model"}},
    {"train_grid_cv", {}, "Tovu-SVM-train", {"-v", "3", "-K", "30", "grid_train.txt"}, {}},
    {"predict_t0", {"-K", "40", "ring_train.txt", "m.model"}, "Tovu-SVM-predict",
     {"-T", "0", "ring_test.txt", "m.model", "p.out"}, {"p.out"}},
    {"predict_t1", {"-K", "40", "ring_train.txt", "m.model"}, "Tovu-SVM-predict",
     {"-T", "1", "ring_test.txt", "m.model", "p.out"}, {"p.out"}},
    {"predict_prob", {"-b", "1", "-K", "40", "ring_train.txt", "m.model"}, "Tovu-SVM-predict",
     {"-b", "1", "-E", "4", "ring_test.txt", "m.model", "p.out"}, {"p.out"}},
    {"predict_grid_t0", {"-K", "30", "-R", "0", "grid_train.txt", "m.model"}, "Tovu-SVM-predict",
     {"-T", "0", "grid_test.txt", "m.model", "p.out"}, {"p.out"}},
    {"predict_grid_t1", {"-K", "30", "-R", "0", "grid_train.txt", "m.model"}, "Tovu-SVM-predict",
     {"-T", "1", "grid_test.txt", "m.model", "p.out"}, {"p.out"}},
    {"kelmo_k1", {}, "Kelmo", {"-K", "1", "ring_train.txt", "ring_test.txt", "k.out"}, {"k.out"}},
    {"kelmo_grid_k1", {}, "Kelmo", {"-K", "1", "grid_train.txt", "grid_test.txt", "k.out"}, {"k.out"}},
    {"kelmo_cv", {}, "Kelmo", {"-K", "1", "-v", "4", "ring_train.txt"}, {}},
    {"kelmosvm", {}, "KelmoSVM", {"-K", "30", "ring_train.txt", "ring_test.txt", "k.out"}, {"k.out"}},
    {"kelmosvm_grid", {}, "KelmoSVM", {"-K", "20", "grid_train.txt", "grid_test.txt", "k.out"}, {"k.out"}},
};

// Everything a run shows, in one text.
std::string observed(const program_result& r, const temp_dir& dir, const golden_run& run) {
  std::string text = "status " + std::to_string(r.status) + "\n== stdout\n" + r.out + "\n== stderr\n" + r.err;
  for (const std::string& f : run.outputs) text += "\n== file " + f + "\n" + read_file(dir.file(f));
  return text;
}

// Where two texts first differ, as line number and both lines.
std::string first_difference(const std::string& want, const std::string& got) {
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  const size_t start = want.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  int line = 1;
  for (size_t k = 0; k < from; ++k) line += want[k] == '\n';
  auto line_at = [&](const std::string& s) { return s.substr(from, s.find('\n', from) - from); };
  return "line " + std::to_string(line) + "\n  recorded: " + line_at(want) + "\n  now:      " + line_at(got);
}

class GoldenRun : public testing::TestWithParam<golden_run> {};

TEST_P(GoldenRun, MatchesRecording) {
  const golden_run& run = GetParam();
  temp_dir dir;
  for (const char* data : {"ring_train.txt", "ring_test.txt", "grid_train.txt", "grid_test.txt"})
    write_file(dir.file(data), read_file(golden_dir + data));
  if (!run.model_from.empty()) {
    const program_result trained = run_program("Tovu-SVM-train", run.model_from, dir.path());
    ASSERT_EQ(trained.status, 0) << trained.err;
  }
  const std::string got = observed(run_program(run.program, run.args, dir.path()), dir, run);

  const std::string golden = golden_dir + run.name + ".golden";
  if (std::getenv("LKM_RECORD_GOLDEN") != nullptr) {
    write_file(golden, got);
    GTEST_SKIP() << "recorded " << golden;
  }
  const std::string want = read_file(golden);
  ASSERT_FALSE(want.empty()) << "no recording " << golden;
  EXPECT_TRUE(want == got) << run.name << " differs from its recording at " << first_difference(want, got);
}

INSTANTIATE_TEST_SUITE_P(Programs, GoldenRun, testing::ValuesIn(runs),
                         [](const testing::TestParamInfo<golden_run>& info) { return std::string(info.param.name); });

}  // namespace
