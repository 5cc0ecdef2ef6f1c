/*
 * Evaluates kernels on sparse vectors that end at an element whose index is not positive, and
 * measures distances between them. pair_kernel works from the elements alone, while tree_distance
 * reads a self value kept in each sentinel's value field. So compute_self_value must run on both
 * vectors, with the same settings, before tree_distance is called on them.
 */
#include "data/kernel.h"

#include <cmath>
#include <cstring>

double int_power(double base, int n) {
  double result = 1, b = base;
  // With base 3 and n = 5, result becomes 3, b grows to 9 and then 81, and the last odd step gives
  // 3 * 81 = 243.
  while (n > 0) {
    if (n % 2 == 1) result *= b;
    n /= 2;
    b *= b;
  }
  return result;
}

namespace {

double squared_norm(const sparse_feature* x) {
  double sum = 0;
  for (; x->index > 0; ++x) sum += x->value * x->value;
  return sum;
}

// Sum of (u_i - v_i)^2 over the union of the indices.
double squared_difference(const sparse_feature* u, const sparse_feature* v) {
  double sum = 0;
  while (u->index > 0 && v->index > 0) {
    if (u->index == v->index) {
      double d = u->value - v->value;
      sum += d * d;
      ++u;
      ++v;
    } else if (u->index > v->index) {
      sum += v->value * v->value;
      ++v;
    } else {
      sum += u->value * u->value;
      ++u;
    }
  }
  // At most one vector has elements left here, and each of them faces an implicit zero, so its
  // square is added whole; the finished vector adds 0.
  return sum + squared_norm(u) + squared_norm(v);
}

}  // namespace

double pair_kernel(const sparse_feature* u, const sparse_feature* v, const svm_settings& settings) {
  switch (settings.kernel_type) {
    case LINEAR:
      return sparse_dot(u, v);
    case POLY:
      return int_power(settings.gamma * sparse_dot(u, v) + settings.coef0, settings.degree);
    case RBF:
      return std::exp(-settings.gamma * squared_difference(u, v));
    case SIGMOID:
      return std::tanh(settings.gamma * sparse_dot(u, v) + settings.coef0);
    case PRECOMPUTED:
      return precomputed_kernel(u, v);
    default:
      return 0;
  }
}

double precomputed_kernel(const sparse_feature* u, const sparse_feature* v) {
  const double position = v[0].value;
  // Written as a negated >= so that NaN is rejected too; the upper bound keeps the cast within a
  // 32-bit long.
  if (!(position >= 0) || position >= 2147483647.0) return 0;
  const long p = static_cast<long>(position);
  for (long k = 0; k < p; ++k)
    if (u[k].index <= 0) return 0;  // the sentinel comes before position p
  return u[p].value;
}

void compute_self_value(sparse_feature* x, const svm_settings& settings) {
  double norm2 = squared_norm(x);
  double self;
  switch (settings.kernel_type) {
    case LINEAR:
    case RBF:
      self = norm2;
      break;
    case POLY:
      self = int_power(settings.gamma * norm2 + settings.coef0, settings.degree);
      break;
    default:
      return;
  }
  // A vector that holds its value already is only read: parallel searches
  // from tree points share those points' sentinels.
  sparse_feature* sentinel = sentinel_of(x);
  // Comparing bytes rather than using != lets a stored NaN count as already present, since NaN
  // never equals itself.
  if (std::memcmp(&sentinel->value, &self, sizeof self) != 0) sentinel->value = self;
}

double tree_distance(const sparse_feature* u, const sparse_feature* v, const svm_settings& settings) {
  switch (settings.kernel_type) {
    case LINEAR:
    case RBF:
      return self_value_distance(u, v, [](double dot) { return dot; });
    case POLY:
      return self_value_distance(
          u, v, [&](double dot) { return int_power(settings.gamma * dot + settings.coef0, settings.degree); });
    default:
      return -1;
  }
}
