// Kernels, self values and the tree distance.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "data/kernel.h"

namespace {

using vec = std::vector<sparse_feature>;

// A vector from (index, value) pairs, ended by a sentinel with self value `self`.
vec make(std::initializer_list<sparse_feature> features, double self = 0) {
  vec v(features);
  v.push_back({0, self});
  return v;
}

svm_settings kernel(int type, double gamma = 0.5, double coef0 = 1, int degree = 2) {
  svm_settings s;
  s.kernel_type = type;
  s.gamma = gamma;
  s.coef0 = coef0;
  s.degree = degree;
  return s;
}

TEST(Kernel, SparseDotWalksOnlySharedIndices) {
  vec u = make({{1, 1}, {3, 2}, {8, 4}}), v = make({{1, 3}, {2, 1}, {8, 0.5}, {9, 7}});
  EXPECT_EQ(sparse_dot(u.data(), v.data()), 5);
  EXPECT_EQ(sparse_dot(v.data(), u.data()), 5);
  vec empty = make({});
  EXPECT_EQ(sparse_dot(u.data(), empty.data()), 0);
  // A feature index of 0 ends a vector like the sentinel.
  vec cut = make({{1, 2}, {0, 9}, {3, 5}});
  EXPECT_EQ(sparse_dot(u.data(), cut.data()), 2);
}

TEST(Kernel, IntPower) {
  struct {
    double base;
    int n;
    double expected;
  } cases[] = {{2, 10, 1024}, {-2, 3, -8}, {0.5, 1, 0.5}, {3, 0, 1}, {3, -2, 1}, {0, 0, 1}, {1.5, 2, 2.25}};
  for (const auto& c : cases) EXPECT_EQ(int_power(c.base, c.n), c.expected) << c.base << "^" << c.n;
}

TEST(Kernel, PairKernelOfEachType) {
  vec u = make({{1, 1}, {3, 2}}), v = make({{1, 3}, {2, 1}});
  // dot(u, v) = 3; the squared distance over the union of indices is 4 + 1 + 4 = 9
  EXPECT_EQ(pair_kernel(u.data(), v.data(), kernel(LINEAR)), 3);
  EXPECT_EQ(pair_kernel(u.data(), v.data(), kernel(POLY, 0.5, 1, 2)), 6.25);
  EXPECT_DOUBLE_EQ(pair_kernel(u.data(), v.data(), kernel(RBF, 0.5)), std::exp(-4.5));
  EXPECT_DOUBLE_EQ(pair_kernel(u.data(), v.data(), kernel(SIGMOID, 0.5, 1)), std::tanh(2.5));
  EXPECT_EQ(pair_kernel(u.data(), v.data(), kernel(POLY, 0.5, 1, 0)), 1);  // degree 0
  EXPECT_EQ(pair_kernel(u.data(), v.data(), kernel(7)), 0);

  vec empty = make({});
  EXPECT_DOUBLE_EQ(pair_kernel(u.data(), empty.data(), kernel(RBF, 0.25)), std::exp(-0.25 * 5));
  EXPECT_DOUBLE_EQ(pair_kernel(empty.data(), u.data(), kernel(RBF, 0.25)), std::exp(-0.25 * 5));

  // precomputed: u's element at the position given by v's first value
  vec row = make({{1, 10}, {2, 20}, {3, 30}}), pos = make({{1, 2.9}});
  EXPECT_EQ(pair_kernel(row.data(), pos.data(), kernel(PRECOMPUTED)), 30);
}

TEST(Kernel, PrecomputedPositionOutsideTheVectorGivesZero) {
  // The position comes from the data; none of these may read past the sentinel.
  vec row = make({{1, 10}, {2, 20}}, 7);
  struct {
    double position;
    double expected;
  } cases[] = {{0, 10}, {2, 7}, {3, 0}, {1e9, 0}, {-1, 0}, {1e300, 0}, {std::nan(""), 0}};
  for (const auto& c : cases) {
    vec pos = make({{1, c.position}});
    EXPECT_EQ(pair_kernel(row.data(), pos.data(), kernel(PRECOMPUTED)), c.expected) << c.position;
  }
}

TEST(Kernel, SelfValueGoesIntoTheSentinel) {
  struct {
    int type;
    double expected;
  } cases[] = {{LINEAR, 5}, {RBF, 5}, {POLY, 12.25}, {SIGMOID, -3}, {PRECOMPUTED, -3}};
  for (const auto& c : cases) {
    vec u = make({{1, 1}, {3, 2}}, -3);
    compute_self_value(u.data(), kernel(c.type, 0.5, 1, 2));  // poly: (0.5 * 5 + 1)^2
    EXPECT_EQ(u[2].value, c.expected) << "kernel type " << c.type;
    EXPECT_EQ(u[2].index, 0);
  }
}

double distance_with_self_values(vec u, vec v, const svm_settings& s) {
  compute_self_value(u.data(), s);
  compute_self_value(v.data(), s);
  return tree_distance(u.data(), v.data(), s);
}

TEST(Kernel, TreeDistanceExamples) {
  vec a = make({{1, 1}}), b = make({{2, 1}}), c = make({{1, 2}});
  // rbf and linear: the input-space distance, whatever gamma is
  for (double gamma : {0.01, 1.0, 100.0}) EXPECT_DOUBLE_EQ(distance_with_self_values(a, b, kernel(RBF, gamma)), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(distance_with_self_values(a, b, kernel(LINEAR)), std::sqrt(2.0));
  // polynomial: the induced distance sqrt(1 + 16 - 2 * 4)
  EXPECT_EQ(distance_with_self_values(a, c, kernel(POLY, 1, 0, 2)), 3);
  // no distance for the other types
  for (int type : {int(SIGMOID), int(PRECOMPUTED), 9}) EXPECT_EQ(distance_with_self_values(a, b, kernel(type)), -1);
}

TEST(Kernel, TreeDistanceOfEqualPointsIsZeroUnderRounding) {
  // Self values a hair below the dot product make t slightly negative.
  vec u = make({{1, 0.1}, {2, 0.7}});
  double dot = sparse_dot(u.data(), u.data());
  u.back().value = std::nextafter(dot, 0.0);
  vec v = u;
  ASSERT_LT(u.back().value + v.back().value - 2 * dot, 0);
  EXPECT_EQ(tree_distance(u.data(), v.data(), kernel(LINEAR)), 0);
  EXPECT_EQ(distance_with_self_values(u, u, kernel(POLY, 0.3, 1.1, 3)), 0);
}

// The distance is exactly the formula over the stored self values and one
// dot product, for vectors of different lengths and overlaps.
TEST(Kernel, TreeDistanceIsTheDefinitionToTheBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> value(-3, 3);
  for (int trial = 0; trial < 200; ++trial) {
    vec u, v;
    for (int index = 1; index < 40; ++index) {
      if (rng() % 3 == 0) u.push_back({index, value(rng)});
      if (rng() % 2 == 0) v.push_back({index, value(rng)});
    }
    u.push_back({-1, 0});
    v.push_back({-2, 0});
    for (const svm_settings& s : {kernel(LINEAR), kernel(RBF), kernel(POLY, 0.2, 0.5, 3)}) {
      compute_self_value(u.data(), s);
      compute_self_value(v.data(), s);
      double dot = sparse_dot(u.data(), v.data());
      double k = s.kernel_type == POLY ? int_power(s.gamma * dot + s.coef0, s.degree) : dot;
      double t = u.back().value + v.back().value - 2 * k;
      double expected = t > 0 ? std::sqrt(t) : 0;
      ASSERT_EQ(tree_distance(u.data(), v.data(), s), expected);
    }
  }
}

}  // namespace
