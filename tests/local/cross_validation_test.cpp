// Stratified cross-validation of the local machine: fold banners and
// reports, one prediction per sample, repeatable folds.
#include "local/cross_validation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/folds.h"
#include "data/print.h"
#include "data/random.h"
#include "data/reader.h"
#include "data/sample_set.h"
#include "local/train_local.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Ten samples of class 1 around (1, 1) and five of class -1 around (-1, -1).
std::string two_clusters() {
  std::string text;
  for (int i = 0; i < 10; ++i)
    text += "1 1:" + std::to_string(1 + 0.05 * i) + " 2:" + std::to_string(1 - 0.03 * i) + "\n";
  for (int i = 0; i < 5; ++i)
    text += "-1 1:" + std::to_string(-1 - 0.04 * i) + " 2:" + std::to_string(-1 + 0.02 * i) + "\n";
  return text;
}

class CrossValidation : public ::testing::Test {
 protected:
  void load(const std::string& text) {
    write_file(dir.file("data.txt"), text);
    read_dataset(dir.file("data.txt").c_str(), &train);
  }
  void SetUp() override {
    lkm.param = &settings;
    lkm.K = 20;
    lkm.KP = 10;
    lkm.nfold = 5;
    saved_hook = print_hook;
    print_hook = print_nothing;
    random_seed(1);  // the generator's state at program start
  }
  void TearDown() override {
    print_hook = saved_hook;
    free_dataset(&train);
  }
  // Runs the cross-validation; returns the predictions, keeps the output.
  std::vector<double> run() {
    local_machine machine(&lkm, &train);
    testing::internal::CaptureStdout();
    double* res = cross_validate_local(&machine);
    output = testing::internal::GetCapturedStdout();
    std::vector<double> v(res, res + train.count);
    std::free(res);
    return v;
  }

  temp_dir dir;
  sample_set train;
  svm_settings settings;
  lkm_param lkm;
  print_function saved_hook = nullptr;
  std::string output;
};

TEST_F(CrossValidation, EveryFoldIsBannedReportedAndEverySamplePredictedOnce) {
  load(two_clusters());
  const std::vector<double> predicted = run();
  for (int f = 0; f < 5; ++f) {
    const std::string open = "\n\n====== Fold " + std::to_string(f) + " ======";
    const std::string close = "====== END Fold " + std::to_string(f) + " ======";
    ASSERT_EQ(occurrences(output, open), 1) << output;
    ASSERT_EQ(occurrences(output, close), 1);
    EXPECT_LT(output.find(open), output.find(close));
  }
  // Stratified: two samples of class 1 and one of class -1 in every fold.
  EXPECT_EQ(occurrences(output, "RESULT"), 5);
  EXPECT_EQ(occurrences(output, "/3]\n Precision"), 5) << output;  // fold size 3
  EXPECT_EQ(occurrences(output, "/2]\n FMeasure"), 5) << output;   // recall over 2 positives
  // The clusters are apart: every held-out sample gets its own label.
  for (int i = 0; i < train.count; ++i) EXPECT_EQ(predicted[i], train.y[i]) << "sample " << i;
}

TEST_F(CrossValidation, SameGeneratorStateGivesTheSameFolds) {
  load(two_clusters());
  run();
  const std::string first = output;
  random_seed(1);
  run();
  EXPECT_EQ(output, first);
}

TEST_F(CrossValidation, SilentRunKeepsOnlyTheFoldReports) {
  load(two_clusters());
  lkm.silent = true;
  run();
  EXPECT_EQ(occurrences(output, "Fold"), 0);
  EXPECT_EQ(occurrences(output, "train the"), 0);
  EXPECT_EQ(occurrences(output, "RESULT"), 5);
}

TEST_F(CrossValidation, ProbabilityModeGivesProbabilitiesOfClassOne) {
  load(two_clusters());
  settings.probability_estimates = 1;
  lkm.silent = true;
  const std::vector<double> p = run();
  for (double v : p) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 1);
  }
}

// Two samples per class in three folds: fold 0 receives none of them.
const char* const empty_first_fold = "1 1:1\n1 1:1.1\n-1 1:-1\n-1 1:-1.1\n";

TEST_F(CrossValidation, EmptyHeldOutFoldIsTrainedAndReported) {
  load(empty_first_fold);
  lkm.nfold = 3;
  const std::vector<double> predicted = run();
  EXPECT_EQ(occurrences(output, "====== Fold"), 3);
  EXPECT_EQ(occurrences(output, "RESULT"), 3);
  const size_t first_report = output.find("RESULT");
  EXPECT_EQ(output.find(" Accuracy  = -nan [0/0]\n", first_report),
            output.find(" Accuracy", first_report))
      << output;
  for (int i = 0; i < train.count; ++i) EXPECT_EQ(predicted[i], train.y[i]);
}

// With probability estimates a fold's training draws from the shared
// generator (calibration). The empty fold takes its draws too: after the run
// the generator stands where training every fold in turn leaves it.
TEST_F(CrossValidation, EmptyFoldTakesItsGeneratorDraws) {
  load(empty_first_fold);
  lkm.nfold = 3;
  settings.probability_estimates = 1;
  lkm.silent = true;
  run();
  const int after_run = random_draw();

  random_seed(1);
  const fold_split folds = stratified_folds(train, lkm.nfold);
  ASSERT_EQ(folds.fold_start[1], 0);  // fold 0 is empty
  const int before_training = random_draw();
  random_seed(1);
  stratified_folds(train, lkm.nfold);
  testing::internal::CaptureStdout();
  for (int f = 0; f < lkm.nfold; ++f) {
    std::vector<sparse_feature*> x;
    std::vector<double> y;
    for (int j = 0; j < train.count; ++j) {
      if (j >= folds.fold_start[f] && j < folds.fold_start[f + 1]) continue;
      x.push_back(train.x[folds.perm[j]]);
      y.push_back(train.y[folds.perm[j]]);
      sentinel_of(x.back())->index = -static_cast<int>(x.size() - 1);
    }
    sample_set part;
    part.count = static_cast<int>(x.size());
    part.x = x.data();
    part.y = y.data();
    local_machine fold_machine(&lkm, &part);
    train_local_models(&fold_machine);
  }
  testing::internal::GetCapturedStdout();
  const int after_every_fold = random_draw();
  EXPECT_NE(after_every_fold, before_training);  // training draws at all
  EXPECT_EQ(after_run, after_every_fold);
}

}  // namespace
