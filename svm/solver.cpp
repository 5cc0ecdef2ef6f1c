#include "svm/solver.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "data/alloc.h"
#include "data/interrupt.h"
#include "data/print.h"
#include "svm/engine_counters.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Stands in for a curvature that is not positive, so that a step stays finite.
constexpr double MIN_CURVATURE = 1e-12;

// The step value of a candidate j: the decrease of the objective along the
// pair direction, -g²/a. Callers sum a from the float entries in double: a
// float sum of two diagonal entries can round distinct curvatures to one
// value and leave the choice to the tie rule.
inline double pair_gain(double g, double a) { return a > 0 ? -(g * g) / a : -(g * g) / MIN_CURVATURE; }

// A candidate's value -gg/a (gg = g*g >= 0, a > 0) beats or ties obj_min
// exactly when the rounded quotient gg/a reaches m = -obj_min. cannot_win
// rejects some candidates without dividing: `below` is m (1 - 2^-48)
// rounded, and when gg < below * a (rounded, a normal number) the exact
// gg/a lies more than 2^-49 m under m, beyond the double just under m, so
// its rounding is under m too. When m is not a positive normal number
// (no candidate yet, a zero or infinite minimum) nothing is rejected: the
// filter only ever skips candidates the comparison would reject.
inline double scale_below(double obj_min) {
  const double m = -obj_min;
  const bool normal = m >= std::numeric_limits<double>::min() && m <= std::numeric_limits<double>::max();
  return normal ? m * (1 - 0x1p-48) : -INF;
}
inline unsigned cannot_win(double gg, double a, double below) {
  const double bound = below * a;
  return static_cast<unsigned>(gg < bound) & static_cast<unsigned>(bound >= std::numeric_limits<double>::min()) &
         static_cast<unsigned>(bound <= std::numeric_limits<double>::max());
}

// The passes avoid branches on the data: which variables qualify depends on
// their labels, bound states and gradients, and a mispredicted branch per
// variable costs more than the arithmetic. The label enters as a sign flip,
// which is exact, so every value and every comparison is the one of the
// per-label formulas; the direction a variable can move in is a comparison
// of its bound state with its label. Among equal values the last variable
// wins, as the >= and <= of a running scan give. With SSE2 or AVX2 four
// variables are taken at a time in lanes t mod 4; each lane keeps its own
// running scan, and the lanes are merged into exactly the state the single
// scan has at the same point.

// Whether a variable can move up (I_up): a positive one not at its upper
// bound, a negative one not at its lower bound.
inline bool can_move_up(char state, signed char label) { return state != static_cast<char>(label > 0); }
// Whether it can move down (I_low).
inline bool can_move_down(char state, signed char label) { return state != static_cast<char>(label < 0); }

// The arrays a pass reads, in the solver's current order.
struct pass_arrays {
  const signed char* y;
  const char* state;
  const double* gradient;
  const float* Qi;        // second pass only
  const float* diagonal;  // second pass only
};

// Running state of the first pass: the largest -y_t G_t over I_up and the
// last variable holding it.
struct up_scan {
  double Gmax = -INF;
  int i = -1;
};

// Running state of the second pass.
struct low_scan {
  double Gmax2 = -INF;   // the largest y_t G_t over I_low
  double obj_min = INF;  // the best value so far
  double below = -INF;   // scale_below(obj_min), or -INF
  int j = -1;
};

// The constants of the second pass: Gmax and column i.
struct pair_column {
  double Gmax;
  double Qii;
  double two_yi;
};

// The gradient change of a pair step: G_k += Qi_k delta_i + Qj_k delta_j.
struct gradient_step {
  const float* Qi;
  const float* Qj;
  double delta_i;
  double delta_j;
};

void scan_up(const pass_arrays& v, int from, int to, up_scan& s) {
  for (int t = from; t < to; ++t) {
    const double value = -static_cast<double>(v.y[t]) * v.gradient[t];
    const bool take = can_move_up(v.state[t], v.y[t]) & (value >= s.Gmax);
    s.Gmax = take ? value : s.Gmax;
    s.i = take ? t : s.i;
  }
}

void scan_low_values(const pass_arrays& v, int from, int to, low_scan& s) {
  for (int t = from; t < to; ++t) {
    const double yg = static_cast<double>(v.y[t]) * v.gradient[t];
    s.Gmax2 = (can_move_down(v.state[t], v.y[t]) & (yg >= s.Gmax2)) ? yg : s.Gmax2;
  }
}

// The exact step of a candidate that may beat the running minimum.
inline void consider(double gg, double a, int t, low_scan& s) {
  const double value = -gg / a;
  if (value <= s.obj_min) {
    s.obj_min = value;
    s.j = t;
    s.below = scale_below(value);
  }
}

void scan_low(const pass_arrays& v, const pair_column& c, int from, int to, low_scan& s) {
  for (int t = from; t < to; ++t) {
    const double yt = v.y[t];
    const double yg = yt * v.gradient[t];
    const bool low = can_move_down(v.state[t], v.y[t]);
    s.Gmax2 = (low & (yg >= s.Gmax2)) ? yg : s.Gmax2;
    const double g = c.Gmax + yg;
    const double raw_a = (c.Qii + v.diagonal[t]) - yt * (c.two_yi * v.Qi[t]);
    const double a = raw_a > 0 ? raw_a : MIN_CURVATURE;
    const double gg = g * g;
    // Most variables are candidates, but few come near the running
    // minimum: one rarely taken branch leaves the division, the loop's
    // costliest step, to those.
    const unsigned candidate = static_cast<unsigned>(low) & static_cast<unsigned>(g > 0);
    if (candidate & !cannot_win(gg, a, s.below)) consider(gg, a, t, s);
  }
}

#ifdef __SSE2__

// Lane masks of four variables t .. t+3: all ones where the label is
// negative, where the variable can move up, and where it can move down.
struct block_masks {
  __m128i negative[2];
  __m128i up[2];
  __m128i down[2];
};

// Byte b of the low four spread over 64-bit lane b % 2 of half b / 2.
inline void spread_bytes(__m128i bytes, __m128i out[2]) {
  __m128i b = _mm_unpacklo_epi8(bytes, bytes);
  b = _mm_unpacklo_epi16(b, b);
  out[0] = _mm_unpacklo_epi32(b, b);
  out[1] = _mm_unpackhi_epi32(b, b);
}

inline __m128i load4_bytes(const void* p) {
  int32_t w;
  std::memcpy(&w, p, sizeof w);
  return _mm_cvtsi32_si128(w);
}

inline block_masks masks_at(const pass_arrays& v, int t) {
  const __m128i label = load4_bytes(v.y + t);
  const __m128i state = load4_bytes(v.state + t);
  const __m128i one = _mm_set1_epi8(1);
  const __m128i all = _mm_set1_epi8(-1);
  const __m128i negative = _mm_cmplt_epi8(label, _mm_setzero_si128());
  const __m128i is_negative = _mm_and_si128(negative, one);   // label < 0 as 0/1
  const __m128i is_positive = _mm_andnot_si128(negative, one);  // label > 0 as 0/1
  const __m128i up = _mm_xor_si128(_mm_cmpeq_epi8(state, is_positive), all);
  const __m128i down = _mm_xor_si128(_mm_cmpeq_epi8(state, is_negative), all);
  block_masks m;
  spread_bytes(negative, m.negative);
  spread_bytes(up, m.up);
  spread_bytes(down, m.down);
  return m;
}

inline __m128d as_pd(__m128i x) { return _mm_castsi128_pd(x); }
inline __m128d select(__m128d mask, __m128d yes, __m128d no) {
  return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}
// x negated in the lanes of `mask`: an exact sign flip.
inline __m128d negate_where(__m128d mask, __m128d x) { return _mm_xor_pd(x, _mm_and_pd(mask, _mm_set1_pd(-0.0))); }

// Merges the lanes' running maxima into the state of one running scan: the
// largest value, and of equal ones the last index.
inline void merge_up(const double values[4], const double indices[4], up_scan& s) {
  for (int k = 0; k < 4; ++k) {
    const int index = static_cast<int>(indices[k]);
    if (index < 0) continue;
    if (values[k] > s.Gmax || (values[k] >= s.Gmax && index > s.i)) {
      s.Gmax = values[k];
      s.i = index;
    }
  }
}

// The running largest -y_t G_t of a first pass, in lanes t mod 4 (two
// pairs of doubles).
struct up_lanes_sse2 {
  __m128d best[2] = {_mm_set1_pd(-INF), _mm_set1_pd(-INF)};
  __m128d index[2] = {_mm_set1_pd(-1), _mm_set1_pd(-1)};
  __m128d t_lanes[2] = {_mm_set_pd(1, 0), _mm_set_pd(3, 2)};

  // Takes the gradients g of variables t + 2h, t + 2h + 1.
  void take(const block_masks& m, int h, __m128d g) {
    // -y G: G flipped where the label is positive.
    const __m128d value = _mm_xor_pd(g, _mm_andnot_pd(as_pd(m.negative[h]), _mm_set1_pd(-0.0)));
    const __m128d take = _mm_and_pd(as_pd(m.up[h]), _mm_cmpge_pd(value, best[h]));
    best[h] = select(take, value, best[h]);
    index[h] = select(take, t_lanes[h], index[h]);
    t_lanes[h] = _mm_add_pd(t_lanes[h], _mm_set1_pd(4));
  }

  void merge_into(up_scan& s) const {
    double values[4], indices[4];
    _mm_storeu_pd(values, best[0]);
    _mm_storeu_pd(values + 2, best[1]);
    _mm_storeu_pd(indices, index[0]);
    _mm_storeu_pd(indices + 2, index[1]);
    merge_up(values, indices, s);
  }
};

// The first pass over t < n - n % 4; returns where the scalar scan goes on.
int scan_up_blocks_sse2(const pass_arrays& v, int n, up_scan& s) {
  const int end = n - n % 4;
  if (end == 0) return 0;
  up_lanes_sse2 lanes;
  for (int t = 0; t < end; t += 4) {
    const block_masks m = masks_at(v, t);
    for (int h = 0; h < 2; ++h) lanes.take(m, h, _mm_loadu_pd(v.gradient + t + 2 * h));
  }
  lanes.merge_into(s);
  return end;
}

// Four floats from p, widened to two pairs of doubles.
inline void load4_floats(const float* p, __m128d out[2]) {
  const __m128 f = _mm_loadu_ps(p);
  out[0] = _mm_cvtps_pd(f);
  out[1] = _mm_cvtps_pd(_mm_movehl_ps(f, f));
}

// The second pass over t < n - n % 4; returns where the scalar scan goes
// on. Gmax2 keeps one maximum per lane: only its value is used, in a sum
// that a zero's sign cannot change the comparison of.
int scan_low_blocks_sse2(const pass_arrays& v, const pair_column& c, int n, low_scan& s) {
  const int end = n - n % 4;
  if (end == 0) return 0;
  __m128d top[2] = {_mm_set1_pd(-INF), _mm_set1_pd(-INF)};
  const __m128d Gmax = _mm_set1_pd(c.Gmax);
  const __m128d Qii = _mm_set1_pd(c.Qii);
  const __m128d two_yi = _mm_set1_pd(c.two_yi);
  const __m128d zero = _mm_setzero_pd();
  const __m128d min_curvature = _mm_set1_pd(MIN_CURVATURE);
  const __m128d smallest = _mm_set1_pd(std::numeric_limits<double>::min());
  const __m128d largest = _mm_set1_pd(std::numeric_limits<double>::max());
  __m128d below = _mm_set1_pd(s.below);
  for (int t = 0; t < end; t += 4) {
    const block_masks m = masks_at(v, t);
    __m128d q[2], d[2];
    load4_floats(v.Qi + t, q);
    load4_floats(v.diagonal + t, d);
    __m128d gg[2], a[2];
    int need = 0;
    for (int h = 0; h < 2; ++h) {
      const __m128d negative = as_pd(m.negative[h]);
      const __m128d down = as_pd(m.down[h]);
      const __m128d yg = negate_where(negative, _mm_loadu_pd(v.gradient + t + 2 * h));
      top[h] = select(_mm_and_pd(down, _mm_cmpge_pd(yg, top[h])), yg, top[h]);
      const __m128d g = _mm_add_pd(Gmax, yg);
      const __m128d raw_a = _mm_sub_pd(_mm_add_pd(Qii, d[h]), negate_where(negative, _mm_mul_pd(two_yi, q[h])));
      a[h] = select(_mm_cmpgt_pd(raw_a, zero), raw_a, min_curvature);
      gg[h] = _mm_mul_pd(g, g);
      const __m128d bound = _mm_mul_pd(below, a[h]);
      const __m128d rejected = _mm_and_pd(_mm_cmplt_pd(gg[h], bound),
                                          _mm_and_pd(_mm_cmpge_pd(bound, smallest), _mm_cmple_pd(bound, largest)));
      const __m128d candidate = _mm_and_pd(down, _mm_cmpgt_pd(g, zero));
      need |= _mm_movemask_pd(_mm_andnot_pd(rejected, candidate)) << (2 * h);
    }
    if (need == 0) continue;
    // In order, with the exact test; a lane let through by the filter
    // with an older, smaller scale is only checked in vain.
    double gg_k[4], a_k[4];
    _mm_storeu_pd(gg_k, gg[0]);
    _mm_storeu_pd(gg_k + 2, gg[1]);
    _mm_storeu_pd(a_k, a[0]);
    _mm_storeu_pd(a_k + 2, a[1]);
    for (int k = 0; k < 4; ++k)
      if (need & (1 << k)) consider(gg_k[k], a_k[k], t + k, s);
    below = _mm_set1_pd(s.below);
  }
  double tops[4];
  _mm_storeu_pd(tops, top[0]);
  _mm_storeu_pd(tops + 2, top[1]);
  for (double x : tops) s.Gmax2 = x > s.Gmax2 ? x : s.Gmax2;
  return end;
}

// The gradient step and the first pass of the next selection over the new
// values, for t < n - n % 4; returns where the scalar loop goes on.
int update_scan_blocks_sse2(const gradient_step& step, double* gradient, const pass_arrays& v, int n, up_scan& s) {
  const int end = n - n % 4;
  if (end == 0) return 0;
  const __m128d di = _mm_set1_pd(step.delta_i);
  const __m128d dj = _mm_set1_pd(step.delta_j);
  up_lanes_sse2 lanes;
  for (int t = 0; t < end; t += 4) {
    const block_masks m = masks_at(v, t);
    __m128d qi[2], qj[2];
    load4_floats(step.Qi + t, qi);
    load4_floats(step.Qj + t, qj);
    for (int h = 0; h < 2; ++h) {
      double* at = gradient + t + 2 * h;
      const __m128d g = _mm_add_pd(_mm_loadu_pd(at), _mm_add_pd(_mm_mul_pd(qi[h], di), _mm_mul_pd(qj[h], dj)));
      _mm_storeu_pd(at, g);
      lanes.take(m, h, g);
    }
  }
  lanes.merge_into(s);
  return end;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define LKM_SOLVER_AVX2 1

// The same blocks with AVX2, chosen at run time where the processor has
// it: the same operations (no fused multiply-add), four lanes to a vector.
#define AVX2_TARGET __attribute__((target("avx2")))

struct block_masks4 {
  __m256d negative;  // label < 0
  __m256d stuck_up;  // cannot move up
  __m256d stuck_down;  // cannot move down
};

AVX2_TARGET inline block_masks4 masks4_at(const pass_arrays& v, int t) {
  const __m256i label = _mm256_cvtepi8_epi64(load4_bytes(v.y + t));
  const __m256i state = _mm256_cvtepi8_epi64(load4_bytes(v.state + t));
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i is_positive = _mm256_srli_epi64(_mm256_add_epi64(label, one), 1);  // labels are +-1
  const __m256i is_negative = _mm256_sub_epi64(one, is_positive);
  block_masks4 m;
  m.negative = _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_setzero_si256(), label));
  m.stuck_up = _mm256_castsi256_pd(_mm256_cmpeq_epi64(state, is_positive));
  m.stuck_down = _mm256_castsi256_pd(_mm256_cmpeq_epi64(state, is_negative));
  return m;
}

// The running largest -y_t G_t of a first pass, in lanes t mod 4.
struct up_lanes_avx2 {
  __m256d best, index, t_lanes;

  AVX2_TARGET up_lanes_avx2()
      : best(_mm256_set1_pd(-INF)), index(_mm256_set1_pd(-1)), t_lanes(_mm256_set_pd(3, 2, 1, 0)) {}

  // Takes the gradients g of variables t .. t + 3.
  AVX2_TARGET void take(const block_masks4& m, __m256d g) {
    const __m256d value = _mm256_xor_pd(g, _mm256_andnot_pd(m.negative, _mm256_set1_pd(-0.0)));
    const __m256d take = _mm256_andnot_pd(m.stuck_up, _mm256_cmp_pd(value, best, _CMP_GE_OQ));
    best = _mm256_blendv_pd(best, value, take);
    index = _mm256_blendv_pd(index, t_lanes, take);
    t_lanes = _mm256_add_pd(t_lanes, _mm256_set1_pd(4));
  }

  AVX2_TARGET void merge_into(up_scan& s) const {
    double values[4], indices[4];
    _mm256_storeu_pd(values, best);
    _mm256_storeu_pd(indices, index);
    merge_up(values, indices, s);
  }
};

AVX2_TARGET int scan_up_blocks_avx2(const pass_arrays& v, int n, up_scan& s) {
  const int end = n - n % 4;
  if (end == 0) return 0;
  up_lanes_avx2 lanes;
  for (int t = 0; t < end; t += 4) lanes.take(masks4_at(v, t), _mm256_loadu_pd(v.gradient + t));
  lanes.merge_into(s);
  return end;
}

AVX2_TARGET int scan_low_blocks_avx2(const pass_arrays& v, const pair_column& c, int n, low_scan& s) {
  const int end = n - n % 4;
  if (end == 0) return 0;
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d Gmax = _mm256_set1_pd(c.Gmax);
  const __m256d Qii = _mm256_set1_pd(c.Qii);
  const __m256d two_yi = _mm256_set1_pd(c.two_yi);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d min_curvature = _mm256_set1_pd(MIN_CURVATURE);
  const __m256d smallest = _mm256_set1_pd(std::numeric_limits<double>::min());
  const __m256d largest = _mm256_set1_pd(std::numeric_limits<double>::max());
  __m256d top = _mm256_set1_pd(-INF);
  __m256d below = _mm256_set1_pd(s.below);
  for (int t = 0; t < end; t += 4) {
    const block_masks4 m = masks4_at(v, t);
    const __m256d q = _mm256_cvtps_pd(_mm_loadu_ps(v.Qi + t));
    const __m256d d = _mm256_cvtps_pd(_mm_loadu_ps(v.diagonal + t));
    const __m256d flip = _mm256_and_pd(m.negative, sign);
    const __m256d yg = _mm256_xor_pd(_mm256_loadu_pd(v.gradient + t), flip);
    top = _mm256_blendv_pd(top, yg, _mm256_andnot_pd(m.stuck_down, _mm256_cmp_pd(yg, top, _CMP_GE_OQ)));
    const __m256d g = _mm256_add_pd(Gmax, yg);
    const __m256d raw_a = _mm256_sub_pd(_mm256_add_pd(Qii, d), _mm256_xor_pd(_mm256_mul_pd(two_yi, q), flip));
    const __m256d a = _mm256_blendv_pd(min_curvature, raw_a, _mm256_cmp_pd(raw_a, zero, _CMP_GT_OQ));
    const __m256d gg = _mm256_mul_pd(g, g);
    const __m256d bound = _mm256_mul_pd(below, a);
    const __m256d rejected =
        _mm256_and_pd(_mm256_cmp_pd(gg, bound, _CMP_LT_OQ),
                      _mm256_and_pd(_mm256_cmp_pd(bound, smallest, _CMP_GE_OQ), _mm256_cmp_pd(bound, largest, _CMP_LE_OQ)));
    const __m256d candidate = _mm256_andnot_pd(m.stuck_down, _mm256_cmp_pd(g, zero, _CMP_GT_OQ));
    const int need = _mm256_movemask_pd(_mm256_andnot_pd(rejected, candidate));
    if (need == 0) continue;
    double gg_k[4], a_k[4];
    _mm256_storeu_pd(gg_k, gg);
    _mm256_storeu_pd(a_k, a);
    for (int k = 0; k < 4; ++k)
      if (need & (1 << k)) consider(gg_k[k], a_k[k], t + k, s);
    below = _mm256_set1_pd(s.below);
  }
  double tops[4];
  _mm256_storeu_pd(tops, top);
  for (double x : tops) s.Gmax2 = x > s.Gmax2 ? x : s.Gmax2;
  return end;
}

AVX2_TARGET int update_scan_blocks_avx2(const gradient_step& step, double* gradient, const pass_arrays& v, int n,
                                        up_scan& s) {
  const int end = n - n % 4;
  if (end == 0) return 0;
  const __m256d di = _mm256_set1_pd(step.delta_i);
  const __m256d dj = _mm256_set1_pd(step.delta_j);
  up_lanes_avx2 lanes;
  for (int t = 0; t < end; t += 4) {
    const __m256d qi = _mm256_cvtps_pd(_mm_loadu_ps(step.Qi + t));
    const __m256d qj = _mm256_cvtps_pd(_mm_loadu_ps(step.Qj + t));
    const __m256d g =
        _mm256_add_pd(_mm256_loadu_pd(gradient + t), _mm256_add_pd(_mm256_mul_pd(qi, di), _mm256_mul_pd(qj, dj)));
    _mm256_storeu_pd(gradient + t, g);
    lanes.take(masks4_at(v, t), g);
  }
  lanes.merge_into(s);
  return end;
}

bool avx2_allowed = true;

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && avx2_allowed;
}

#endif

int scan_up_blocks(const pass_arrays& v, int n, up_scan& s) {
#ifdef LKM_SOLVER_AVX2
  if (has_avx2()) return scan_up_blocks_avx2(v, n, s);
#endif
  return scan_up_blocks_sse2(v, n, s);
}

int scan_low_blocks(const pass_arrays& v, const pair_column& c, int n, low_scan& s) {
#ifdef LKM_SOLVER_AVX2
  if (has_avx2()) return scan_low_blocks_avx2(v, c, n, s);
#endif
  return scan_low_blocks_sse2(v, c, n, s);
}

int update_scan_blocks(const gradient_step& step, double* gradient, const pass_arrays& v, int n, up_scan& s) {
#ifdef LKM_SOLVER_AVX2
  if (has_avx2()) return update_scan_blocks_avx2(step, gradient, v, n, s);
#endif
  return update_scan_blocks_sse2(step, gradient, v, n, s);
}

#else

int scan_up_blocks(const pass_arrays&, int, up_scan&) { return 0; }
int scan_low_blocks(const pass_arrays&, const pair_column&, int, low_scan&) { return 0; }
int update_scan_blocks(const gradient_step&, double*, const pass_arrays&, int, up_scan&) { return 0; }

#endif

// Applies the step to G_0 .. G_{n-1} and runs the first pass of the next
// selection over the new values; the bound states must be up to date.
void update_and_scan_up(const gradient_step& step, double* gradient, const pass_arrays& v, int n, up_scan& s) {
  const int t = update_scan_blocks(step, gradient, v, n, s);
  for (int k = t; k < n; ++k) gradient[k] += step.Qi[k] * step.delta_i + step.Qj[k] * step.delta_j;
  scan_up(v, t, n, s);
}

}  // namespace

Solver::~Solver() { release(); }

void Solver::release() {
  std::free(y);
  std::free(gradient);
  std::free(bound_state);
  std::free(alpha);
  std::free(linear_term);
  std::free(caller_index);
  std::free(gradient_bar);
  y = nullptr;
  gradient = nullptr;
  bound_state = nullptr;
  alpha = nullptr;
  linear_term = nullptr;
  caller_index = nullptr;
  gradient_bar = nullptr;
}

void Solver::update_bound_state(int i) {
  if (alpha[i] >= bound_of(i))
    bound_state[i] = UPPER_BOUND;
  else if (alpha[i] <= 0)
    bound_state[i] = LOWER_BOUND;
  else
    bound_state[i] = FREE;
}

void Solver::swap_variables(int i, int j) {
  Q->swap_variables(i, j);
  std::swap(y[i], y[j]);
  std::swap(gradient[i], gradient[j]);
  std::swap(bound_state[i], bound_state[j]);
  std::swap(alpha[i], alpha[j]);
  std::swap(linear_term[i], linear_term[j]);
  std::swap(caller_index[i], caller_index[j]);
  std::swap(gradient_bar[i], gradient_bar[j]);
}

void Solver::run(int l_in, QMatrix& Q_in, const double* p, const signed char* y_in, double* alpha_in,
                 double C_pos_in, double C_neg_in, double tolerance_in, solver_result* result, int shrinking) {
  l = l_in;
  Q = &Q_in;
  diagonal = Q->get_diagonal();
  linear_term = alloc_array<double>(l, "p");
  std::memcpy(linear_term, p, sizeof(double) * l);
  y = alloc_array<signed char>(l, "y");
  std::memcpy(y, y_in, l);
  alpha = alloc_array<double>(l, "alpha");
  std::memcpy(alpha, alpha_in, sizeof(double) * l);
  C_pos = C_pos_in;
  C_neg = C_neg_in;
  tolerance = tolerance_in;
  gradient_rebuilt = false;
  first_pass_ready = false;

  bound_state = alloc_array<char>(l, "alpha_status");
  for (int i = 0; i < l; ++i) update_bound_state(i);
  caller_index = alloc_array<int>(l, "active_set");
  for (int i = 0; i < l; ++i) caller_index[i] = i;
  active_count = l;

  gradient = alloc_array<double>(l, "G");
  gradient_bar = alloc_array<double>(l, "G_bar");
  for (int i = 0; i < l; ++i) {
    gradient[i] = linear_term[i];
    gradient_bar[i] = 0;
  }
  for (int i = 0; i < l; ++i) {
    if (is_lower(i)) continue;
    const float* Qi = Q->get_column(i, l);
    double alpha_i = alpha[i];
    for (int j = 0; j < l; ++j) gradient[j] += alpha_i * Qi[j];
    if (is_upper(i)) {
      double bound = bound_of(i);
      for (int j = 0; j < l; ++j) gradient_bar[j] += bound * Qi[j];
    }
  }

  const int period = std::min(l, 1000);
  int counter = period + 1;
  const long long step_bound = max_solver_steps(l);
  long long steps = 0;
  for (;;) {
    if (--counter == 0) {
      counter = period;
      check_interrupt();
      if (shrinking) {
        shrink();
        first_pass_ready = false;
      }
      print_info(".");
    }
    int i, j;
    if (select_pair(i, j) != 0) {
      rebuild_gradient();
      active_count = l;
      first_pass_ready = false;
      print_info("*");
      if (select_pair(i, j) != 0) break;
      counter = 1;  // the next step shrinks at once
    }
    // A problem that cannot converge (costs too large for the arithmetic)
    // ends at the bound with the solution reached so far.
    if (steps++ == step_bound) {
      rebuild_gradient();
      active_count = l;
      print_info("\nWarning: the solver stopped after %lld iterations without converging\n", step_bound);
      break;
    }
    ++svm_counters.solver_steps;
    update_pair(i, j);
  }

  result->rho = compute_rho();
  double objective = 0;
  for (int i = 0; i < l; ++i) objective += alpha[i] * (gradient[i] + linear_term[i]);
  result->objective = objective / 2;
  for (int i = 0; i < l; ++i) alpha_in[caller_index[i]] = alpha[i];
  result->upper_bound_pos = C_pos;
  result->upper_bound_neg = C_neg;
  release();
  Q = nullptr;
  diagonal = nullptr;
}

void Solver::update_pair(int i, int j) {
  const float* Qi = Q->get_column(i, active_count);
  const float* Qj = Q->get_column(j, active_count);
  double Ci = bound_of(i);
  double Cj = bound_of(j);
  double old_alpha_i = alpha[i];
  double old_alpha_j = alpha[j];
  double& ai = alpha[i];
  double& aj = alpha[j];

  if (y[i] != y[j]) {
    double a = static_cast<double>(Qi[i]) + Qj[j] + 2.0 * Qi[j];
    if (a <= 0) a = MIN_CURVATURE;
    double delta = (-gradient[i] - gradient[j]) / a;
    double diff = ai - aj;
    ai += delta;
    aj += delta;
    if (diff > 0) {
      if (aj < 0) {
        aj = 0;
        ai = diff;
      }
    } else if (ai < 0) {
      ai = 0;
      aj = -diff;
    }
    if (diff > Ci - Cj) {
      if (ai > Ci) {
        ai = Ci;
        aj = Ci - diff;
      }
    } else if (aj > Cj) {
      aj = Cj;
      ai = Cj + diff;
    }
  } else {
    double a = static_cast<double>(Qi[i]) + Qj[j] - 2.0 * Qi[j];
    if (a <= 0) a = MIN_CURVATURE;
    double delta = (gradient[i] - gradient[j]) / a;
    double sum = ai + aj;
    ai -= delta;
    aj += delta;
    if (sum > Ci) {
      if (ai > Ci) {
        ai = Ci;
        aj = sum - Ci;
      }
    } else if (aj < 0) {
      aj = 0;
      ai = sum;
    }
    if (sum > Cj) {
      if (aj > Cj) {
        aj = Cj;
        ai = sum - Cj;
      }
    } else if (ai < 0) {
      ai = 0;
      aj = sum;
    }
  }

  double delta_i = ai - old_alpha_i;
  double delta_j = aj - old_alpha_j;
  bool was_upper_i = is_upper(i);
  bool was_upper_j = is_upper(j);
  update_bound_state(i);
  update_bound_state(j);
  if (first_pass_in_update) {
    const pass_arrays v{y, bound_state, gradient, nullptr, nullptr};
    up_scan next;
    update_and_scan_up(gradient_step{Qi, Qj, delta_i, delta_j}, gradient, v, active_count, next);
    next_Gmax = next.Gmax;
    next_i = next.i;
    first_pass_ready = true;
  } else {
    for (int k = 0; k < active_count; ++k) gradient[k] += Qi[k] * delta_i + Qj[k] * delta_j;
  }
  if (was_upper_i != is_upper(i)) {
    const float* column = Q->get_column(i, l);
    double step = was_upper_i ? -Ci : Ci;
    for (int k = 0; k < l; ++k) gradient_bar[k] += step * column[k];
  }
  if (was_upper_j != is_upper(j)) {
    const float* column = Q->get_column(j, l);
    double step = was_upper_j ? -Cj : Cj;
    for (int k = 0; k < l; ++k) gradient_bar[k] += step * column[k];
  }
}

void Solver::rebuild_gradient() {
  if (active_count == l) return;
  for (int j = active_count; j < l; ++j) gradient[j] = gradient_bar[j] + linear_term[j];
  int nr_free = 0;
  for (int j = 0; j < active_count; ++j)
    if (is_free(j)) ++nr_free;
  if (2 * nr_free < active_count) {
    print_info(" Warning: using -h 0 may be faster ");
    shrinking_warned = true;
  }
  // Pick the loop order that fetches the shorter total of column entries.
  if (static_cast<long long>(nr_free) * l > 2LL * active_count * (l - active_count)) {
    for (int i = active_count; i < l; ++i) {
      const float* Qi = Q->get_column(i, active_count);
      for (int j = 0; j < active_count; ++j)
        if (is_free(j)) gradient[i] += alpha[j] * Qi[j];
    }
  } else {
    for (int i = 0; i < active_count; ++i) {
      if (!is_free(i)) continue;
      const float* Qi = Q->get_column(i, l);
      double alpha_i = alpha[i];
      for (int j = active_count; j < l; ++j) gradient[j] += alpha_i * Qi[j];
    }
  }
}

long long max_solver_steps(int l) { return std::max(10000000LL, 100LL * l); }

void allow_avx2_pair_selection(bool allow) {
#ifdef LKM_SOLVER_AVX2
  avx2_allowed = allow;
#else
  (void)allow;
#endif
}

int Solver::select_pair(int& out_i, int& out_j) {
  static_assert(LOWER_BOUND == 0 && UPPER_BOUND == 1, "can_move_up/down compare states with 0 and 1");
  pass_arrays v{y, bound_state, gradient, nullptr, diagonal};
  // i: the largest -y_t G_t over the variables that can move up.
  up_scan up;
  if (first_pass_ready) {
    up.Gmax = next_Gmax;
    up.i = next_i;
    first_pass_ready = false;
  } else {
    scan_up(v, scan_up_blocks(v, active_count, up), active_count, up);
  }

  low_scan low;
  if (up.i == -1) {
    scan_low_values(v, 0, active_count, low);
  } else {
    // j: the steepest second-order decrease over the variables that can
    // move down, among those that violate the pair condition.
    v.Qi = Q->get_column(up.i, active_count);
    const pair_column c{up.Gmax, v.Qi[up.i], 2.0 * y[up.i]};
    scan_low(v, c, scan_low_blocks(v, c, active_count, low), active_count, low);
  }

  if (up.Gmax + low.Gmax2 < tolerance) return 1;
  out_i = up.i;
  out_j = low.j;
  return 0;
}

template <class Predicate>
void Solver::compact_active_set(Predicate can_shrink) {
  for (int t = 0; t < active_count; ++t) {
    if (!can_shrink(t)) continue;
    --active_count;
    while (active_count > t) {
      if (!can_shrink(active_count)) {
        swap_variables(t, active_count);
        break;
      }
      --active_count;
    }
  }
}

void Solver::shrink() {
  double Gmax1 = -INF;  // largest violation in the increasing direction
  double Gmax2 = -INF;  // largest violation in the decreasing direction
  for (int t = 0; t < active_count; ++t) {
    if (y[t] == +1) {
      if (!is_upper(t)) Gmax1 = std::max(Gmax1, -gradient[t]);
      if (!is_lower(t)) Gmax2 = std::max(Gmax2, gradient[t]);
    } else {
      if (!is_upper(t)) Gmax2 = std::max(Gmax2, -gradient[t]);
      if (!is_lower(t)) Gmax1 = std::max(Gmax1, gradient[t]);
    }
  }

  if (!gradient_rebuilt && Gmax1 + Gmax2 <= tolerance * 10) {
    gradient_rebuilt = true;
    rebuild_gradient();
    active_count = l;
    print_info("*");
  }

  compact_active_set([&](int t) {
    if (is_upper(t)) return y[t] == +1 ? -gradient[t] > Gmax1 : -gradient[t] > Gmax2;
    if (is_lower(t)) return y[t] == +1 ? gradient[t] > Gmax2 : gradient[t] > Gmax1;
    return false;
  });
}

double Solver::compute_rho() {
  double ub = INF, lb = -INF, sum_free = 0;
  int nr_free = 0;
  for (int t = 0; t < active_count; ++t) {
    double yG = y[t] * gradient[t];
    if (is_upper(t)) {
      if (y[t] == -1)
        ub = std::min(ub, yG);
      else
        lb = std::max(lb, yG);
    } else if (is_lower(t)) {
      if (y[t] == +1)
        ub = std::min(ub, yG);
      else
        lb = std::max(lb, yG);
    } else {
      ++nr_free;
      sum_free += yG;
    }
  }
  return nr_free > 0 ? sum_free / nr_free : (ub + lb) / 2;
}

// -------------------------------------------------------------- Solver_NU

int Solver_NU::select_pair(int& out_i, int& out_j) {
  double Gmaxp = -INF, Gmaxp2 = -INF, Gmaxn = -INF, Gmaxn2 = -INF;
  int ip = -1, in = -1;
  for (int t = 0; t < active_count; ++t) {
    if (y[t] == +1) {
      if (!is_upper(t) && -gradient[t] >= Gmaxp) {
        Gmaxp = -gradient[t];
        ip = t;
      }
    } else if (!is_lower(t) && gradient[t] >= Gmaxn) {
      Gmaxn = gradient[t];
      in = t;
    }
  }

  const float* Qip = ip != -1 ? Q->get_column(ip, active_count) : nullptr;
  const float* Qin = in != -1 ? Q->get_column(in, active_count) : nullptr;
  double obj_min = INF;
  int j = -1;
  for (int t = 0; t < active_count; ++t) {
    if (y[t] == +1) {
      if (is_lower(t)) continue;
      if (gradient[t] >= Gmaxp2) Gmaxp2 = gradient[t];
      double g = Gmaxp + gradient[t];
      if (g > 0) {
        double a = static_cast<double>(Qip[ip]) + diagonal[t] - 2.0 * Qip[t];
        double value = pair_gain(g, a);
        if (value <= obj_min) {
          obj_min = value;
          j = t;
        }
      }
    } else {
      if (is_upper(t)) continue;
      if (-gradient[t] >= Gmaxn2) Gmaxn2 = -gradient[t];
      double g = Gmaxn - gradient[t];
      if (g > 0) {
        double a = static_cast<double>(Qin[in]) + diagonal[t] - 2.0 * Qin[t];
        double value = pair_gain(g, a);
        if (value <= obj_min) {
          obj_min = value;
          j = t;
        }
      }
    }
  }

  if (std::max(Gmaxp + Gmaxp2, Gmaxn + Gmaxn2) < tolerance) return 1;
  out_i = y[j] == +1 ? ip : in;
  out_j = j;
  return 0;
}

void Solver_NU::shrink() {
  double Gmax1 = -INF;  // -G over positives not at the upper bound
  double Gmax2 = -INF;  // G over positives not at the lower bound
  double Gmax3 = -INF;  // G over negatives not at the lower bound
  double Gmax4 = -INF;  // -G over negatives not at the upper bound
  for (int t = 0; t < active_count; ++t) {
    if (y[t] == +1) {
      if (!is_upper(t)) Gmax1 = std::max(Gmax1, -gradient[t]);
      if (!is_lower(t)) Gmax2 = std::max(Gmax2, gradient[t]);
    } else {
      if (!is_lower(t)) Gmax3 = std::max(Gmax3, gradient[t]);
      if (!is_upper(t)) Gmax4 = std::max(Gmax4, -gradient[t]);
    }
  }

  if (!gradient_rebuilt && std::max(Gmax1 + Gmax2, Gmax3 + Gmax4) <= tolerance * 10) {
    gradient_rebuilt = true;
    rebuild_gradient();
    active_count = l;
  }

  compact_active_set([&](int t) {
    if (is_upper(t)) return y[t] == +1 ? -gradient[t] > Gmax1 : -gradient[t] > Gmax4;
    if (is_lower(t)) return y[t] == +1 ? gradient[t] > Gmax2 : gradient[t] > Gmax3;
    return false;
  });
}

double Solver_NU::compute_rho() {
  double ub1 = INF, lb1 = -INF, sum1 = 0;
  double ub2 = INF, lb2 = -INF, sum2 = 0;
  int nr_free1 = 0, nr_free2 = 0;
  for (int t = 0; t < active_count; ++t) {
    double g = gradient[t];
    if (y[t] == +1) {
      if (is_upper(t))
        lb1 = std::max(lb1, g);
      else if (is_lower(t))
        ub1 = std::min(ub1, g);
      else {
        ++nr_free1;
        sum1 += g;
      }
    } else {
      if (is_upper(t))
        lb2 = std::max(lb2, g);
      else if (is_lower(t))
        ub2 = std::min(ub2, g);
      else {
        ++nr_free2;
        sum2 += g;
      }
    }
  }
  double r1 = nr_free1 > 0 ? sum1 / nr_free1 : (ub1 + lb1) / 2;
  double r2 = nr_free2 > 0 ? sum2 / nr_free2 : (ub2 + lb2) / 2;
  result->r = (r1 + r2) / 2;
  return (r1 - r2) / 2;
}
