// Training of the local models: class weight, shrinking policy, the local
// gamma, positives added to every problem, and the progress lines.
#include "local/train_local.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "covertree/cover_tree.h"
#include "local/model_file.h"
#include "data/print.h"
#include "data/reader.h"
#include "local/gamma.h"
#include "local/local_problems.h"
#include "svm/trained_svm.h"

namespace {

// Each row fills the first npos of n labels with 1 and passes a single weight. A negative weight
// on label 1 becomes n / npos times its magnitude, so n = 3, npos = 2 and weight -1 give 1.5 where
// integer division would give 1. The return value tells whether such a rewrite took place.
TEST(AutoClassWeight, ScalesTheClassOneWeightByTheNeighbourhoodBalance) {
  struct weight_case {
    int n, npos;
    int label;
    double weight;
    bool applies;
    double expected;
  };
  const weight_case cases[] = {
      {1000, 100, 1, -2, true, 20},    // 1000 / 100 * 2
      {1000, 5, 1, -2, true, 256},     // 400, capped
      {1000, 1, 1, -2, true, 1},       // fewer than two positives
      {1000, 0, 1, -2, true, 1},
      {3, 2, 1, -1, true, 1.5},        // the division is in floating point
      {1000, 100, 1, 2, false, 2},     // a positive weight is a fixed factor
      {1000, 100, -1, -2, false, -2},  // only a weight for label 1 adapts
  };
  for (const weight_case& c : cases) {
    std::vector<double> y(c.n, -1.0);
    std::fill(y.begin(), y.begin() + c.npos, 1.0);
    sample_set t;
    t.count = c.n;
    t.y = y.data();
    // The settings point at these locals, so the rewrite made in place is read back from `weight`
    // while the case table stays const.
    int label = c.label;
    double weight = c.weight;
    svm_settings s;
    s.weight_count = 1;
    s.weight_labels = &label;
    s.weights = &weight;
    EXPECT_EQ(auto_class_weight(&s, &t), c.applies) << c.n << " " << c.npos << " " << c.weight;
    EXPECT_DOUBLE_EQ(weight, c.expected) << c.n << " " << c.npos << " " << c.weight;
  }
  // With no weight entry there is nothing to adapt, and the answer is false even for a default
  // sample set.
  svm_settings no_weights;
  sample_set t;
  EXPECT_FALSE(auto_class_weight(&no_weights, &t));
}

// Sixteen recorded models are needed before the policy may fire, and then more than half of them
// must have warned: 9 of 16 fires, 8 of 16 does not.
TEST(ShrinkingPolicy, FiresFromTheSeventeenthModelWhenMostShrinkingRunsWarned) {
  struct policy_case {
    int warned_of_16;
    bool fires;
  };
  const policy_case cases[] = {{16, true}, {9, true}, {8, false}, {0, false}};
  for (const policy_case& c : cases) {
    shrinking_policy p;
    svm_settings s;
    for (int m = 0; m < 16; ++m) {
      // Asked before the model is recorded, so at m = 15 only fifteen outcomes are known and even
      // fifteen warnings out of fifteen must not fire.
      EXPECT_FALSE(p.fires()) << "model " << m + 1;
      s.shrinking_warned = m < c.warned_of_16;
      p.record(s);
    }
    EXPECT_EQ(p.fires(), c.fires) << c.warned_of_16;
    if (!c.fires) continue;
    // Models trained without shrinking count in neither counter: it stays off.
    s.shrinking = 0;
    for (int m = 0; m < 5; ++m) p.record(s);
    EXPECT_TRUE(p.fires());
  }
  // Twenty models pass the count of sixteen, but none was trained with shrinking, so there are no
  // warnings to judge by.
  shrinking_policy never_shrunk;
  svm_settings off;
  off.shrinking = 0;
  for (int m = 0; m < 20; ++m) never_shrunk.record(off);
  EXPECT_FALSE(never_shrunk.fires());
}

// One progress line, read back.
struct progress_line {
  // cw1 stays at -1 when a line carries no class weight, which lets a test tell the two line
  // formats apart.
  int number = 0, tot = 0, size = 0;
  double c = 0, cw1 = -1, g = 0, local_g = 0;
  bool shrinking_off = false;
};

// Tries the format without cw1 first. On a line that has cw1 that scan stops after two
// conversions, number and c, because the text does not go on with "g"; the second format then
// reads the line from its start and must fill seven fields. A line that fits neither is dropped.
std::vector<progress_line> progress_lines(const std::string& out) {
  std::vector<progress_line> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    progress_line p;
    if (std::sscanf(l.c_str(), "train the %d local SVM model [c %lf, g %lf --> %lf, tot %d, size %d",
                    &p.number, &p.c, &p.g, &p.local_g, &p.tot, &p.size) != 6 &&
        std::sscanf(l.c_str(),
                    "train the %d local SVM model [c %lf, cw1 %lf, g %lf --> %lf, tot %d, size %d",
                    &p.number, &p.c, &p.cw1, &p.g, &p.local_g, &p.tot, &p.size) != 7)
      continue;
    p.shrinking_off = l.find(" - shrinking deactivated]: ") != std::string::npos;
    lines.push_back(p);
  }
  return lines;
}

// Trains on the example data set. `lkm` holds a pointer to `settings`, so a test changes either of
// them first and then calls run(), which builds a new machine each time.
class LocalTraining : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = std::string(LKM_SOURCE_DIR) + "/examples/train.txt";
    read_dataset(path.c_str(), &train);
    lkm.param = &settings;
    lkm.K = 60;
    lkm.KP = 30;
    // The hook is global and outlives the fixture, so the old value is kept for TearDown. The
    // progress lines do not pass through it; run() captures them from standard output.
    saved_hook = print_hook;
    print_hook = print_nothing;
  }
  void TearDown() override {
    // The machine was built over `train` and goes before the data set is freed.
    delete machine;
    print_hook = saved_hook;
    free_dataset(&train);
    // Released with free, so a test that sets weights must allocate both arrays with malloc.
    std::free(settings.weights);
    std::free(settings.weight_labels);
  }
  // Trains and returns the progress lines printed.
  std::vector<progress_line> run(bool keep_problems = true, bool keep_dataset_arrays = true) {
    // Pointers obtained from the previous model die here. A test comparing two runs must copy the
    // output and model text before calling run() again.
    delete machine;
    machine = new local_machine(&lkm, &train);
    machine->keep_problems = keep_problems;
    machine->keep_dataset_arrays = keep_dataset_arrays;
    testing::internal::CaptureStdout();
    train_local_models(machine);
    output = testing::internal::GetCapturedStdout();
    return progress_lines(output);
  }
  machine_model* model() const { return machine->model.get(); }
  std::string model_text() const {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&buffer, &size);
    write_model(f, model());
    // open_memstream settles `buffer` and `size` only on a flush or close, so the stream is closed
    // before the text is copied. The buffer then belongs to the caller.
    std::fclose(f);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  }

  sample_set train;
  svm_settings settings;
  lkm_param lkm;
  local_machine* machine = nullptr;
  print_function saved_hook = nullptr;
  std::string output;
};

TEST_F(LocalTraining, NegativeGammaIsEstimatedPerProblemAndShownInEveryLine) {
  const std::vector<progress_line> lines = run();
  ASSERT_GT(model()->n_local_probs, 1);
  // One line per model, in model order, is what allows lines[p] to be compared with problem p
  // below.
  ASSERT_EQ(static_cast<int>(lines.size()), model()->n_local_probs);
  for (int p = 0; p < model()->n_local_probs; ++p) {
    const progress_line& l = lines[p];
    problem_set set(model(), p);
    const sample_set* problem = set.get();
    EXPECT_EQ(l.number, p + 1);
    EXPECT_EQ(l.tot, model()->n_local_probs);
    EXPECT_EQ(l.size, problem->count);
    EXPECT_DOUBLE_EQ(l.c, 100);
    EXPECT_DOUBLE_EQ(l.g, -0.5);
    EXPECT_EQ(l.cw1, -1);  // no class weight given
    // The magnitude of the negative request, 0.5 for -0.5, goes into the estimate, which is
    // repeated here with the machine's own selector.
    const double expected = estimate_gamma(machine->selector.get(), problem, 0.5);
    EXPECT_DOUBLE_EQ(model()->local_models[p]->settings.gamma, expected);
    // The line holds a rounded decimal; 5e-7 is half a unit in the sixth place.
    EXPECT_NEAR(l.local_g, expected, 5e-7);
  }
  EXPECT_DOUBLE_EQ(settings.gamma, -0.5);  // the global request is left alone
  for (int i = 0; i < train.count; ++i) ASSERT_GE(machine->prob->lpm_ind[i], 0);
}

TEST_F(LocalTraining, PositiveGammaIsUsedAsItIs) {
  settings.gamma = 0.7;
  const std::vector<progress_line> lines = run();
  ASSERT_EQ(static_cast<int>(lines.size()), model()->n_local_probs);
  for (int p = 0; p < model()->n_local_probs; ++p) {
    EXPECT_DOUBLE_EQ(model()->local_models[p]->settings.gamma, 0.7);
    EXPECT_DOUBLE_EQ(lines[p].local_g, 0.7);
  }
}

// Positives already inside a problem must not be added again. With 40 negatives and 10 positives
// inside, and 25 positives in the whole set, the size is 65 rather than 75, and a weight of -2
// becomes 65 / 25 * 2 = 5.2.
TEST_F(LocalTraining, PositivesJoinEveryProblemOnceAndWeighTheBalance) {
  lkm.add_positives = 1;
  settings.weight_count = 1;
  settings.weight_labels = static_cast<int*>(std::malloc(sizeof(int)));
  settings.weights = static_cast<double*>(std::malloc(sizeof(double)));
  settings.weight_labels[0] = 1;
  settings.weights[0] = -2;
  const std::vector<progress_line> lines = run();
  ASSERT_EQ(static_cast<int>(lines.size()), model()->n_local_probs);

  int positives = 0;
  for (int i = 0; i < train.count; ++i) positives += train.y[i] == 1;
  for (int p = 0; p < model()->n_local_probs; ++p) {
    problem_set set(model(), p);
    const sample_set* problem = set.get();
    int inside = 0, negatives = 0;
    for (int i = 0; i < problem->count; ++i) {
      inside += problem->y[i] == 1;
      negatives += problem->y[i] != 1;
    }
    const int size = negatives + positives;  // every positive exactly once
    EXPECT_EQ(lines[p].size, size) << "problem " << p << " had " << inside << " positives";
    EXPECT_NEAR(lines[p].cw1, std::min(static_cast<double>(size) / positives * 2, 256.0), 5e-7);
  }
  EXPECT_DOUBLE_EQ(settings.weights[0], -2);  // every problem starts from the global value
}

TEST_F(LocalTraining, SilentRunPrintsNoProgressLine) {
  lkm.silent = true;
  run();
  EXPECT_EQ(output, "");
  EXPECT_GT(model()->n_local_probs, 0);
  // Silence affects the printing only: each model must still have been trained.
  for (int p = 0; p < model()->n_local_probs; ++p) EXPECT_NE(model()->local_models[p], nullptr);
}

// A run that releases each problem once its model is trained writes the
// same progress and model file as one that keeps them all.
TEST_F(LocalTraining, ReleasedProblemsLeaveTheSameRun) {
  run();
  const std::string kept_output = output, kept_model = model_text();
  // Shows that the first run did keep its problems, so the null pointers expected after the second
  // run come from the changed flag.
  for (int p = 0; p < model()->n_local_probs; ++p) ASSERT_NE(model()->problems[p], nullptr);
  run(false);
  EXPECT_EQ(output, kept_output);
  EXPECT_EQ(model_text(), kept_model);
  ASSERT_GT(model()->n_local_probs, 1);
  for (int p = 0; p < model()->n_local_probs; ++p) {
    EXPECT_EQ(model()->problems[p], nullptr) << "problem " << p;
    EXPECT_NE(model()->local_models[p], nullptr) << "problem " << p;
  }
}

// A run that gives the training set's arrays back once the point table has
// its copies trains the same models (the positives too, which are collected
// from those arrays), and leaves a set that free_dataset still frees once.
TEST_F(LocalTraining, GivenBackDatasetArraysLeaveTheSameRun) {
  lkm.add_positives = 1;
  run();
  const std::string kept_output = output, kept_model = model_text();
  const int count = train.count;
  // Saved before the second run, which clears train.x and train.y. The feature vectors are
  // remembered by address, the labels by value.
  const sparse_feature* block = train.vector_block;
  std::vector<const sparse_feature*> vectors(train.x, train.x + count);
  std::vector<double> labels(train.y, train.y + count);
  // Without positives the comparison would not cover their collection from the arrays.
  ASSERT_GT(machine->positives->count, 0);

  // Must be the last run of the test, since `train` has no x and y arrays for another machine
  // afterwards.
  run(true, false);
  EXPECT_EQ(output, kept_output);
  EXPECT_EQ(model_text(), kept_model);
  EXPECT_EQ(train.x, nullptr);
  EXPECT_EQ(train.y, nullptr);
  EXPECT_EQ(train.count, count);
  EXPECT_EQ(train.vector_block, block);
  const sample_set* points = machine->prob;
  ASSERT_EQ(points->count, count);
  for (int i = 0; i < count; ++i) {
    // Equal addresses: the point table refers to the same feature vectors in the block, which
    // therefore has to outlive the arrays.
    ASSERT_EQ(points->x[i], vectors[i]) << i;
    ASSERT_EQ(points->y[i], labels[i]) << i;
  }
}

}  // namespace
