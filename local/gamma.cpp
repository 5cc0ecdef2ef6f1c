#include "local/gamma.h"

#include <algorithm>
#include <cmath>

#include "data/kernel.h"
#include "local/local_machine.h"

namespace {

// Below this quantile distance the sampled points are taken as coincident.
constexpr double min_quantile_distance = 0.000695;
// Width returned for sets without spread: 2^20.
constexpr double gamma_without_spread = 1048576.0;
// Points sampled along the set; 70 points give 2415 pairs.
constexpr int sampled_points = 70;

}  // namespace

double input_distance(const sparse_feature* u, const sparse_feature* v) {
  return self_value_distance(u, v, [](double dot) { return dot; });
}

int sorted_distance_sample(model_selector* selector, const sample_set* set) {
  const int n = set->count;
  if (n < 2) return 0;

  const int s = std::min(n, sampled_points);
  const int stride = n / s;
  double* dist = selector->dist_buf;
  int m = 0;
  // Pairs in order of their first position, so that a capped sample keeps
  // the points nearest the centre of a local problem.
  for (int i = 0; i < n && m < dist_buf_size; i += stride)
    for (int j = i + stride; j < n && m < dist_buf_size; j += stride)
      dist[m++] = input_distance(set->x[i], set->x[j]);
  std::sort(dist, dist + m);
  return m;
}

double gamma_at_quantile(const double* sorted, int m, double q) {
  if (m < 1) return gamma_without_spread;
  // Clamping keeps the read inside the m stored distances for any q
  // (a selected positive grid value arrives here negated).
  int idx = 0;
  if (q > 0) idx = q >= 1 ? m - 1 : std::min(m - 1, static_cast<int>(q * m));
  const double d = sorted[idx];
  if (d < min_quantile_distance) return gamma_without_spread;
  return 1 / (2 * d * d);
}

double estimate_gamma(model_selector* selector, const sample_set* set, double q) {
  const int m = sorted_distance_sample(selector, set);
  return gamma_at_quantile(selector->dist_buf, m, q);
}
