#include "covertree/kth_smallest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

double by_full_selection(std::vector<double> d, int k) {
  std::nth_element(d.begin(), d.begin() + (k - 1), d.end());
  return d[k - 1];
}

// Values whose strided sample (64 evenly spaced positions) holds the
// smallest of them, so that a bracket taken from it misses most ranks.
std::vector<double> misleading_sample(int n) {
  std::vector<double> d(n);
  for (int j = 0; j < n; ++j) d[j] = 1000 + j;
  for (int t = 0; t < 64; ++t) d[static_cast<long>(t) * n / 64 + n / 128] = t;
  return d;
}

}  // namespace

// The value must be that of a full selection, bit for bit, whether the
// sample brackets it, misses it or meets ties, NaN or infinities.
TEST(KthSmallest, MatchesAFullSelection) {
  std::mt19937 gen(41);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> random(3000);
  for (double& x : random) x = u(gen);
  std::vector<double> ascending(1000), descending(1000), few_values(2000);
  for (int j = 0; j < 1000; ++j) ascending[j] = j, descending[j] = 1000 - j;
  for (int j = 0; j < 2000; ++j) few_values[j] = (j * 7) % 3;
  std::vector<double> with_nan = random, nan_in_sample = random, with_inf = random;
  with_nan[1] = NAN;                       // not a sampled position
  nan_in_sample[3000 / 128] = NAN;         // the first sampled position
  for (int j = 0; j < 3000; j += 5) with_inf[j] = HUGE_VAL;
  struct value_case {
    const char* name;
    std::vector<double> d;
  };
  const value_case cases[] = {
      {"random", random},           {"ascending", ascending},
      {"descending", descending},   {"three values", few_values},
      {"misleading sample", misleading_sample(1024)},
      {"NaN", with_nan},            {"NaN in the sample", nan_in_sample},
      {"infinities", with_inf},     {"below the sampled size", std::vector<double>(random.begin(), random.begin() + 300)},
  };
  for (const value_case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.d.size());
    std::vector<double> work(n);
    for (int k : {1, 2, n / 3, n / 2, n - 1, n}) {
      const double got = kth_smallest(c.d.data(), n, k, work.data());
      const double want = by_full_selection(c.d, k);
      EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : got == want) << "k " << k << ": " << got << " against " << want;
    }
  }
}
