#include "covertree/kth_smallest.h"

#include <algorithm>
#include <cmath>

// A strided sample brackets the value: one pass counts the values below the
// bracket and gathers those inside, and only these are selected. A sample
// that misses it, or a NaN (which leaves no strict order to bracket by),
// falls back to selecting in a copy of every value. Without NaN the k-th
// value is one and the same whichever way it is found.
double kth_smallest(const double* d, int n, int k, double* work) {
  constexpr int kSample = 64;
  constexpr int kMargin = 8;  // sample ranks on each side of the expected one
  if (n >= 8 * kSample) {
    double sample[kSample];
    bool nan = false;
    for (int t = 0; t < kSample; ++t) {
      sample[t] = d[static_cast<long>(t) * n / kSample + n / (2 * kSample)];
      nan |= std::isnan(sample[t]);
    }
    if (!nan) std::sort(sample, sample + kSample);  // a NaN would leave the sort without an order
    const int expected = static_cast<int>(static_cast<long>(k) * kSample / n);
    const double low = expected - kMargin >= 0 ? sample[expected - kMargin] : -HUGE_VAL;
    const double high = expected + kMargin < kSample ? sample[expected + kMargin] : HUGE_VAL;
    int below = 0, inside = 0;
    for (int j = 0; j < n && !nan; ++j) {
      const double x = d[j];
      below += x < low;
      work[inside] = x;
      inside += (x >= low) & (x <= high);
      nan |= std::isnan(x);
    }
    if (!nan && below < k && k <= below + inside) {
      const int r = k - 1 - below;
      std::nth_element(work, work + r, work + inside);
      return work[r];
    }
  }
  std::copy(d, d + n, work);
  std::nth_element(work, work + (k - 1), work + n);
  return work[k - 1];
}
