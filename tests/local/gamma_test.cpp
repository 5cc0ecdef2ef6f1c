#include "local/gamma.h"

#include <gtest/gtest.h>

#include <cmath>

#include "local/local_machine.h"
#include "tests/local/dense_points.h"

namespace {

double estimate(dense_points& points, double q) {
  points.set_self_values();
  model_selector selector(0);
  return estimate_gamma(&selector, points.set(), q);
}

TEST(InputDistance, EuclideanThroughSelfValuesAndSparseMerge) {
  // Features 1 and 3 against 2 and 3: only feature 3 is shared.
  sparse_feature u[] = {{1, 3.0}, {3, 1.0}, {0, 0.0}};
  sparse_feature v[] = {{2, 4.0}, {3, 1.0}, {-1, 0.0}};
  u[2].value = 9 + 1;
  v[2].value = 16 + 1;
  EXPECT_DOUBLE_EQ(input_distance(u, v), 5.0);
  EXPECT_DOUBLE_EQ(input_distance(v, u), 5.0);
}

TEST(InputDistance, CoincidentPointsWhoseRadicandRoundsBelowZeroGiveZero) {
  sparse_feature u[] = {{1, 0.1}, {2, 0.7}, {0, 0.0}};
  // A self value a hair below the true squared norm makes the radicand negative.
  u[2].value = std::nextafter(0.1 * 0.1 + 0.7 * 0.7, 0.0);
  EXPECT_EQ(input_distance(u, u), 0.0);
}

// Points at 0, 1 and 3 give the sampled distances 1, 3 and 2.
TEST(EstimateGamma, QuantileOfSortedSampledDistances) {
  struct row {
    double q;
    double gamma;
  };
  const row cases[] = {
      {0.5, 0.125},       // idx 1: d = 2
      {0.0, 0.5},         // the smallest distance
      {0.99, 1.0 / 18},   // idx 2: d = 3
      {1.0, 1.0 / 18},    // clamped to the last stored distance
      {7.0, 1.0 / 18},
      {-0.3, 0.5},        // clamped to the first
  };
  for (const row& c : cases) {
    dense_points points(on_a_line({0, 1, 3}), {1, 1, 1});
    EXPECT_DOUBLE_EQ(estimate(points, c.q), c.gamma) << "q = " << c.q;
  }
}

TEST(EstimateGamma, SetsWithoutSpreadGiveTwoToTheTwenty) {
  dense_points coincident(on_a_line({2, 2, 2, 2, 2.0001}), {1, 1, -1, -1, 1});
  EXPECT_EQ(estimate(coincident, 0.5), 1048576.0);
  dense_points one(on_a_line({4}), {1});
  EXPECT_EQ(estimate(one, 0.5), 1048576.0);
  dense_points none(on_a_line({}), {});
  EXPECT_EQ(estimate(none, 0.5), 1048576.0);
}

// The first `origin` positions sit at the origin, the rest alternate
// between (1, 0) and (-1, 0); with `far_odd`, odd positions lie far away
// instead (they must not be sampled when the stride is 2).
std::vector<std::vector<double>> origin_and_ring(int n, int origin, bool far_odd) {
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    if (far_odd && i % 2 == 1)
      rows.push_back({1000, 1000});
    else if (i < origin)
      rows.push_back({0, 0});
    else
      rows.push_back({(i / (far_odd ? 2 : 1)) % 2 ? 1.0 : -1.0, 0});
  }
  return rows;
}

TEST(EstimateGamma, SetOf139PointsUsesTheFirst4900Pairs) {
  // Stride 1 gives 9591 pairs; the first 4900 all start at one of the first
  // 42 points (the origin), so they hold distances 0 and 1 only: 861 zero
  // pairs among the origin points, then 4039 of length 1. The ring's
  // diameter 2 lies only in skipped pairs.
  const std::vector<double> labels(139, 1);
  dense_points largest(origin_and_ring(139, 42, false), labels);
  EXPECT_DOUBLE_EQ(estimate(largest, 0.9999), 0.5);
  dense_points below(origin_and_ring(139, 42, false), labels);
  EXPECT_EQ(estimate(below, 0.175), 1048576.0);  // idx 857 < 861
  dense_points above(origin_and_ring(139, 42, false), labels);
  EXPECT_DOUBLE_EQ(estimate(above, 0.176), 0.5);  // idx 862
}

TEST(EstimateGamma, SetOf140PointsUsesEveryOtherPointAndAllItsPairs) {
  // Stride 2 samples the 70 even positions; their 2415 pairs reach the ring's
  // diameter 2 and never the far odd points.
  const std::vector<double> labels(140, -1);
  dense_points points(origin_and_ring(140, 42, true), labels);
  EXPECT_DOUBLE_EQ(estimate(points, 0.9999), 0.125);
}

TEST(EstimateGamma, BufferIsReusedAcrossCalls) {
  model_selector selector(0);
  dense_points wide(on_a_line({0, 10, 20}), {1, 1, 1});
  dense_points narrow(on_a_line({0, 1}), {1, 1});
  wide.set_self_values();
  narrow.set_self_values();
  EXPECT_DOUBLE_EQ(estimate_gamma(&selector, wide.set(), 0.9), 1.0 / 800);
  // One pair now: only the first entry is read, whatever the buffer held.
  EXPECT_DOUBLE_EQ(estimate_gamma(&selector, narrow.set(), 0.9), 0.5);
}

}  // namespace
