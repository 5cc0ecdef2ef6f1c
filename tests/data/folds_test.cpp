// The generator, the class grouping and the fold splits.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "data/folds.h"
#include "data/random.h"

namespace {

using ints = std::vector<int>;

// Exits 0 when the next three draws are those of a fresh process.
void exit_by_first_draws() {
  int a = random_draw();
  int b = random_draw();
  int c = random_draw();
  std::exit(a == 41 && b == 18467 && c == 6334 ? 0 : 1);
}

TEST(Random, FirstDrawsOfAFreshProcess) {
  // A re-executed child runs this test alone, from the program's own start state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_by_first_draws(), testing::ExitedWithCode(0), "");
}

TEST(Random, SeedRestartsTheSequence) {
  random_seed(1);
  EXPECT_EQ(random_draw(), 41);
  EXPECT_EQ(random_draw(), 18467);
  EXPECT_EQ(random_draw(), 6334);
  random_seed(1982);
  ints first = {random_draw(), random_draw(), random_draw()};
  random_draw();
  random_seed(1982);
  EXPECT_EQ(first, (ints{random_draw(), random_draw(), random_draw()}));
  // (1982 * 214013 + 2531011) mod 2^32 = 426704777, >> 16 = 6510
  EXPECT_EQ(first[0], 6510);
  for (int k = 0; k < 10000; ++k) {
    int d = random_draw();
    ASSERT_TRUE(d >= 0 && d <= 32767);
  }
}

// A set with the given labels and no vectors; grouping and folds read only y.
struct labelled {
  std::vector<double> y;
  sample_set set;
  explicit labelled(std::vector<double> labels) : y(std::move(labels)) {
    set.count = static_cast<int>(y.size());
    set.y = y.data();
  }
};

TEST(Folds, GroupByLabel) {
  labelled s({-1, 1, -1, 2});
  class_grouping g = group_by_label(s.set);
  EXPECT_EQ(g.nr_class, 3);
  EXPECT_EQ(g.label, (ints{-1, 1, 2}));
  EXPECT_EQ(g.count, (ints{2, 1, 1}));
  EXPECT_EQ(g.start, (ints{0, 2, 3}));
  EXPECT_EQ(g.perm, (ints{0, 2, 1, 3}));

  // classes are labels truncated toward zero
  labelled t({1.7, -0.5, 1.2, 0.3, -1.9});
  class_grouping h = group_by_label(t.set);
  EXPECT_EQ(h.label, (ints{1, 0, -1}));
  EXPECT_EQ(h.count, (ints{2, 2, 1}));
  EXPECT_EQ(h.perm, (ints{0, 2, 1, 3, 4}));
}

TEST(Folds, StratifiedWorkedDraws) {
  // draws 41, 18467, 6334: swap 0 with 0 + 41 % 3 = 2, then 1 with 1 + 18467 % 2 = 2
  labelled s({1, 1, 1});
  random_seed(1);
  fold_split f = stratified_folds(s.set, 3);
  EXPECT_EQ(f.perm, (ints{2, 0, 1}));
  EXPECT_EQ(f.fold_start, (ints{0, 1, 2, 3}));
}

TEST(Folds, StratifiedKeepsClassShares) {
  std::vector<double> labels;
  for (int i = 0; i < 15; ++i) labels.push_back(i % 3 == 2 ? -1 : 1);  // 10 of class 1, 5 of -1
  labelled s(labels);
  random_seed(5);
  fold_split f = stratified_folds(s.set, 5);
  EXPECT_EQ(f.fold_start, (ints{0, 3, 6, 9, 12, 15}));
  for (int fold = 0; fold < 5; ++fold) {
    // class order inside a fold: class 1 (first seen) before class -1
    ints classes;
    for (int k = f.fold_start[fold]; k < f.fold_start[fold + 1]; ++k) classes.push_back(static_cast<int>(labels[f.perm[k]]));
    EXPECT_EQ(classes, (ints{1, 1, -1})) << "fold " << fold;
  }
  ints sorted = f.perm;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 15; ++i) EXPECT_EQ(sorted[i], i);

  // one draw per sample, all taken by the split itself
  random_seed(5);
  for (int k = 0; k < 15; ++k) random_draw();
  int expected_next = random_draw();
  random_seed(5);
  stratified_folds(s.set, 5);
  EXPECT_EQ(random_draw(), expected_next);

  // the same generator state gives the same folds
  random_seed(5);
  EXPECT_EQ(stratified_folds(s.set, 5).perm, f.perm);
}

// Leave-one-out on a set large enough that fold number times class count
// passes the int range: every fold still holds one sample.
TEST(Folds, StratifiedLeaveOneOutOnALargeSet) {
  const int n = 50000;
  labelled s(std::vector<double>(n, 1));
  random_seed(3);
  const fold_split f = stratified_folds(s.set, n);
  ASSERT_EQ(static_cast<int>(f.fold_start.size()), n + 1);
  for (int fold = 0; fold <= n; ++fold) ASSERT_EQ(f.fold_start[fold], fold);
  ints sorted = f.perm;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
}

TEST(Folds, StratifiedSmallClassMissesSomeFolds) {
  // class 1: fold sizes 1, 2, 1, 2; class -1 (2 samples): 0, 1, 0, 1
  labelled s({1, 1, 1, -1, 1, 1, 1, -1});
  fold_split f = stratified_folds(s.set, 4);
  EXPECT_EQ(f.fold_start, (ints{0, 1, 4, 5, 8}));
  EXPECT_EQ(s.y[f.perm[0]], 1);
  EXPECT_EQ(s.y[f.perm[4]], 1);
  EXPECT_EQ(s.y[f.perm[3]], -1);
  EXPECT_EQ(s.y[f.perm[7]], -1);
}

TEST(Folds, Shuffled) {
  random_seed(1);
  fold_split f = shuffled_folds(3, 1);
  EXPECT_EQ(f.perm, (ints{2, 0, 1}));  // the same swaps as the worked stratified case
  EXPECT_EQ(f.fold_start, (ints{0, 3}));

  fold_split g = shuffled_folds(10, 3);
  EXPECT_EQ(g.fold_start, (ints{0, 3, 6, 10}));
  ints sorted = g.perm;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sorted[i], i);

  // more folds than samples: empty folds
  EXPECT_EQ(shuffled_folds(2, 4).fold_start, (ints{0, 0, 1, 1, 2}));
}

}  // namespace
