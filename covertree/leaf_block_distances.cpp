#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "covertree/leaf_blocks.h"

namespace {

constexpr int kLanes = row_blocks::kLanes;

// The kLanes distances of q to block `block`.
inline void one_block(const double* block, int width, const dense_query& q, double* d) {
#if defined(__SSE2__)
  // Lane pairs: each adds its products in the query's order, as the scalar
  // sum does; then the same (q_self + row_self) - 2 dot and the root.
  __m128d dot[kLanes / 2];
  for (__m128d& x : dot) x = _mm_setzero_pd();
  for (int j = 0; j < q.count; ++j) {
    const __m128d qj = _mm_set1_pd(q.value[j]);
    const double* entry = block + q.at[j] * kLanes;
    for (int p = 0; p < kLanes / 2; ++p) dot[p] = _mm_add_pd(dot[p], _mm_mul_pd(qj, _mm_load_pd(entry + 2 * p)));
  }
  const __m128d self = _mm_set1_pd(q.self);
  const __m128d two = _mm_set1_pd(2.0);
  const __m128d zero = _mm_setzero_pd();
  const double* row_self = block + width * kLanes;
  for (int p = 0; p < kLanes / 2; ++p) {
    const __m128d t = _mm_sub_pd(_mm_add_pd(self, _mm_load_pd(row_self + 2 * p)), _mm_mul_pd(two, dot[p]));
    // t > 0 ? sqrt(t) : 0, a NaN giving 0 as the comparison does.
    _mm_storeu_pd(d + 2 * p, _mm_and_pd(_mm_cmpgt_pd(t, zero), _mm_sqrt_pd(t)));
  }
#else
  double dot[kLanes] = {};
  for (int j = 0; j < q.count; ++j)
    for (int lane = 0; lane < kLanes; ++lane) dot[lane] += q.value[j] * block[q.at[j] * kLanes + lane];
  for (int lane = 0; lane < kLanes; ++lane) {
    const double t = q.self + block[width * kLanes + lane] - 2 * dot[lane];
    d[lane] = t > 0 ? std::sqrt(t) : 0;
  }
#endif
}

#if defined(__SSE2__)
// The same for two blocks side by side, whose sums are independent: twice
// the additions in flight, each lane's in the same order.
inline void two_blocks(const double* a, const double* b, int width, const dense_query& q, double* d) {
  __m128d dot[kLanes];
  for (__m128d& x : dot) x = _mm_setzero_pd();
  for (int j = 0; j < q.count; ++j) {
    const __m128d qj = _mm_set1_pd(q.value[j]);
    const double* ea = a + q.at[j] * kLanes;
    const double* eb = b + q.at[j] * kLanes;
    for (int p = 0; p < kLanes / 2; ++p) {
      dot[p] = _mm_add_pd(dot[p], _mm_mul_pd(qj, _mm_load_pd(ea + 2 * p)));
      dot[kLanes / 2 + p] = _mm_add_pd(dot[kLanes / 2 + p], _mm_mul_pd(qj, _mm_load_pd(eb + 2 * p)));
    }
  }
  const __m128d self = _mm_set1_pd(q.self);
  const __m128d two = _mm_set1_pd(2.0);
  const __m128d zero = _mm_setzero_pd();
  for (int p = 0; p < kLanes; ++p) {
    const double* row_self = (p < kLanes / 2 ? a : b) + width * kLanes + 2 * (p % (kLanes / 2));
    const __m128d t = _mm_sub_pd(_mm_add_pd(self, _mm_load_pd(row_self)), _mm_mul_pd(two, dot[p]));
    _mm_storeu_pd(d + 2 * p, _mm_and_pd(_mm_cmpgt_pd(t, zero), _mm_sqrt_pd(t)));
  }
}
#endif

}  // namespace

void block_distances(const row_blocks& rows, const dense_query& q, int32_t from, int32_t to, double* out) {
  if (from >= to) return;
  const long stride = static_cast<long>(rows.width + 1) * kLanes;
  const long first = from / kLanes, last = (to - 1) / kLanes;
  const double* block = rows.blocks.data() + first * stride;
  double d[2 * kLanes];
  for (long b = first; b <= last;) {
    const int lo = b == first ? from % kLanes : 0;
    double* o = out + (b * kLanes + lo - from);
#if defined(__SSE2__)
    if (b + 1 < last) {  // two whole blocks but the first's start
      two_blocks(block, block + stride, rows.width, q, d);
      for (int lane = lo; lane < 2 * kLanes; ++lane) *o++ = d[lane];
      b += 2;
      block += 2 * stride;
      continue;
    }
#endif
    one_block(block, rows.width, q, d);
    const int hi = b == last ? (to - 1) % kLanes + 1 : kLanes;
    for (int lane = lo; lane < hi; ++lane) *o++ = d[lane];
    ++b;
    block += stride;
  }
}
