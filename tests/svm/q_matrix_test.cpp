#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "data/kernel.h"
#include "svm/engine_counters.h"
#include "svm/q_matrix.h"
#include "tests/svm/svm_fixtures.h"

namespace {

// Fills entries start .. len-1 of a fetched column with a marker of the
// column and the position, so that tests can see what was kept.
void fill(float* data, int column, int start, int len) {
  for (int j = start; j < len; ++j) data[j] = static_cast<float>(100 * column + j);
}

TEST(KernelCache, BudgetNeverBelowTwoColumns) {
  EXPECT_EQ(KernelCache(10, 0).free_floats_left(), 20);
  // 1 MB holds 262144 floats, less four per column for the headers.
  EXPECT_EQ(KernelCache(10, 1).free_floats_left(), 262144 - 40);
}

TEST(KernelCache, FetchComputesOnlyTheMissingTail) {
  KernelCache cache(10, 0);
  float* data;
  ASSERT_EQ(cache.fetch(3, &data, 4), 0);
  fill(data, 3, 0, 4);
  EXPECT_EQ(cache.free_floats_left(), 16);

  EXPECT_EQ(cache.fetch(3, &data, 2), 2) << "a shorter request needs nothing";
  EXPECT_EQ(cache.fetch(3, &data, 4), 4);
  ASSERT_EQ(cache.fetch(3, &data, 7), 4) << "growing keeps the first values";
  for (int j = 0; j < 4; ++j) EXPECT_EQ(data[j], 300 + j);
  EXPECT_EQ(cache.free_floats_left(), 13);
}

TEST(KernelCache, EvictsLeastRecentlyUsedColumn) {
  KernelCache cache(10, 0);  // room for exactly two full columns
  float* data;
  cache.fetch(0, &data, 10);
  fill(data, 0, 0, 10);
  cache.fetch(1, &data, 10);
  fill(data, 1, 0, 10);
  cache.fetch(0, &data, 10);  // column 0 becomes the most recent
  ASSERT_EQ(cache.fetch(2, &data, 10), 0);
  fill(data, 2, 0, 10);
  float* zero;
  EXPECT_EQ(cache.fetch(0, &zero, 10), 10) << "column 0 survived";
  EXPECT_EQ(zero[9], 9);
  EXPECT_EQ(cache.fetch(1, &data, 10), 0) << "column 1 was evicted";
}

// With 3 of 10 columns cached a swap walks the headers, with 3 of 40 the
// list of cached columns: the same outcome.
TEST(KernelCache, SwapExchangesColumnsAndDropsPartialOnes) {
  for (int l : {10, 40}) {
    SCOPED_TRACE(l);
    KernelCache cache(l, 1);
    float* data;
    cache.fetch(0, &data, 10);  // covers both positions
    fill(data, 0, 0, 10);
    cache.fetch(1, &data, 5);  // covers 2 but not 7
    fill(data, 1, 0, 5);
    cache.fetch(2, &data, 2);  // covers neither
    fill(data, 2, 0, 2);
    long before = cache.free_floats_left();

    cache.swap_variables(7, 2);
    EXPECT_EQ(cache.free_floats_left(), before + 5) << "the partial column went back to the budget";
    ASSERT_EQ(cache.fetch(0, &data, 10), 10);
    EXPECT_EQ(data[2], 7);
    EXPECT_EQ(data[7], 2);
    EXPECT_EQ(cache.fetch(1, &data, 5), 0);
    ASSERT_EQ(cache.fetch(7, &data, 2), 2) << "column 2 now lives at 7";
    EXPECT_EQ(data[1], 201);

    before = cache.free_floats_left();
    cache.swap_variables(4, 4);
    EXPECT_EQ(cache.free_floats_left(), before);
    ASSERT_EQ(cache.fetch(0, &data, 10), 10);
    EXPECT_EQ(data[2], 7);
  }
}

// The labels as the solver takes them (+1 / -1), and the order before any swap.
std::vector<signed char> signs_of_labels(const owned_set& points) {
  std::vector<signed char> y(points.size());
  for (int i = 0; i < points.size(); ++i) y[i] = points.set()->y[i] > 0 ? 1 : -1;
  return y;
}
std::vector<int> identity_order(const owned_set& points) {
  std::vector<int> order(points.size());
  for (int i = 0; i < points.size(); ++i) order[i] = i;
  return order;
}

class QMatrixKernels : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { make_two_class(points, 12, 3, 7); }
  owned_set points;
};

// Every column, before and after swaps, equals y_i y_j K(x_i, x_j) of the
// direct kernel in the permuted order; cached entries are not recomputed.
TEST_P(QMatrixKernels, SvcColumnsFollowSwaps) {
  svm_settings s = kernel_settings(GetParam());
  int l = points.size();
  const std::vector<signed char> y = signs_of_labels(points);
  std::vector<int> order = identity_order(points);
  SVC_Q Q(*points.set(), s, y.data());
  auto expect_matches = [&](const char* when) {
    for (int i = 0; i < l; ++i) {
      const float* column = Q.get_column(i, l);
      for (int j = 0; j < l; ++j) {
        double k = pair_kernel(points.set()->x[order[i]], points.set()->x[order[j]], s);
        ASSERT_NEAR(column[j], y[order[i]] * y[order[j]] * k, 1e-5) << when << " i=" << i << " j=" << j;
      }
      ASSERT_NEAR(Q.get_diagonal()[i], pair_kernel(points.set()->x[order[i]], points.set()->x[order[i]], s), 1e-5);
    }
  };
  expect_matches("before swaps");
  uint64_t evaluations = svm_counters.kernel_evaluations;
  Q.get_column(5, l);
  EXPECT_EQ(svm_counters.kernel_evaluations, evaluations) << "a cached column is served from the cache";

  const int swaps[][2] = {{0, 11}, {3, 5}, {5, 3}, {7, 7}, {2, 9}};
  for (const auto& sw : swaps) {
    Q.swap_variables(sw[0], sw[1]);
    std::swap(order[sw[0]], order[sw[1]]);
  }
  expect_matches("after swaps");
}

TEST_P(QMatrixKernels, SvrPresentsTwoSignedCopies) {
  svm_settings s = kernel_settings(GetParam());
  int l = points.size();
  SVR_Q Q(*points.set(), s);
  const float* d = Q.get_diagonal();
  for (int k = 0; k < l; ++k) EXPECT_EQ(d[k], d[k + l]);
  const float* first = Q.get_column(2, 2 * l);
  const float* second = Q.get_column(2 + l, 2 * l);
  // Both buffers stay valid together.
  for (int m = 0; m < l; ++m) {
    double k = pair_kernel(points.set()->x[2], points.set()->x[m], s);
    EXPECT_NEAR(first[m], k, 1e-5);
    EXPECT_NEAR(first[m + l], -k, 1e-5);
    EXPECT_NEAR(second[m], -k, 1e-5);
    EXPECT_NEAR(second[m + l], k, 1e-5);
  }
  EXPECT_NEAR(first[2 + l], -pair_kernel(points.set()->x[2], points.set()->x[2], s), 1e-5);

  Q.swap_variables(0, 2 + l);
  const float* moved = Q.get_column(0, 2 * l);
  EXPECT_NEAR(moved[0], pair_kernel(points.set()->x[2], points.set()->x[2], s), 1e-5);
  EXPECT_NEAR(moved[1], -pair_kernel(points.set()->x[2], points.set()->x[1], s), 1e-5);
  EXPECT_EQ(Q.get_diagonal()[0], d[2]);
}

INSTANTIATE_TEST_SUITE_P(Kernels, QMatrixKernels, ::testing::Values(LINEAR, POLY, RBF, SIGMOID),
                         [](const auto& info) { return std::string(kernel_name(info.param)); });

TEST(QMatrix, OneClassEntriesAreKernelValues) {
  owned_set points;
  make_regression(points, 6, 2, 3);
  svm_settings s = kernel_settings(RBF);
  ONE_CLASS_Q Q(*points.set(), s);
  Q.swap_variables(1, 4);
  const float* column = Q.get_column(1, 6);
  EXPECT_NEAR(column[4], pair_kernel(points.set()->x[4], points.set()->x[1], s), 1e-6);
  EXPECT_NEAR(column[0], pair_kernel(points.set()->x[4], points.set()->x[0], s), 1e-6);
  EXPECT_FLOAT_EQ(Q.get_diagonal()[1], 1.0f);
}

// Columns of vectors with absent elements, explicit negative zeros and sums
// whose value depends on the order of their terms (1 + 1e16 - 1e16) are,
// bit for bit, the kernel formulas over the sparse dot products, whole or
// extended from a shorter cached part, before and after swaps.
class DenseColumns : public ::testing::TestWithParam<int> {};

TEST_P(DenseColumns, AreTheSparseFormulasBitForBit) {
  owned_set points;
  const std::vector<std::vector<sparse_feature>> vectors = {
      {{1, 1}, {2, 1e16}, {3, -1e16}, {4, 0.5}}, {{1, 1}, {2, 1}, {3, 1}, {4, 1}},
      {{1, -0.0}, {2, 0.25}, {3, 2}, {4, -1}},   {{1, 3}, {3, -0.0}, {4, 0.75}},
      {{2, -0.5}, {3, 0.5}, {4, -0.0}},          {{1, 0.1}, {2, 0.2}, {3, 0.3}, {4, 0.4}},
      {{1, -0.3}, {2, 0.7}, {4, 0.9}},           {{1, 2}, {2, -2}, {3, 2}, {4, -2}}};
  for (size_t k = 0; k < vectors.size(); ++k) points.add_elements(k % 3 == 0 ? 1 : -1, vectors[k]);
  const int l = points.size();
  const svm_settings s = kernel_settings(GetParam());
  auto sparse_value = [&](const sparse_feature* u, const sparse_feature* v) {
    const double dot = sparse_dot(u, v);
    switch (s.kernel_type) {
      case LINEAR: return dot;
      case POLY: return int_power(s.gamma * dot + s.coef0, s.degree);
      case RBF: return std::exp(-s.gamma * (sparse_dot(u, u) + sparse_dot(v, v) - 2 * dot));
      default: return std::tanh(s.gamma * dot + s.coef0);
    }
  };
  auto bits = [](float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
  };
  const std::vector<signed char> y = signs_of_labels(points);
  std::vector<int> order = identity_order(points);
  SVC_Q Q(*points.set(), s, y.data());
  ASSERT_TRUE(Q.uses_dense_rows()) << "the fixture must take the dense path";
  Q.get_column(2, 3);  // later extended from position 3
  const int swaps[][2] = {{0, 7}, {2, 5}, {1, 2}};
  for (const auto& sw : swaps) {
    Q.swap_variables(sw[0], sw[1]);
    std::swap(order[sw[0]], order[sw[1]]);
  }
  for (int i = 0; i < l; ++i) {
    const float* column = Q.get_column(i, l);
    for (int j = 0; j < l; ++j) {
      const sparse_feature* u = points.set()->x[order[i]];
      const sparse_feature* v = points.set()->x[order[j]];
      const float want = static_cast<float>(y[order[i]] * y[order[j]] * sparse_value(u, v));
      ASSERT_EQ(bits(column[j]), bits(want)) << "i=" << i << " j=" << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, DenseColumns, ::testing::Values(LINEAR, POLY, RBF, SIGMOID),
                         [](const auto& info) { return std::string(kernel_name(info.param)); });

}  // namespace
