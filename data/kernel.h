#pragma once
// The kernels of the system and the distance the cover tree uses.
#include <cmath>

#include "data/sample_set.h"
#include "data/svm_settings.h"

// Sum of u_i * v_i over the indices present in both; stops at either sentinel.
// Leaves u and v where the walk stopped. Inline: it is the inner loop of
// training and of every tree distance.
inline double sparse_dot_walk(const sparse_feature*& u, const sparse_feature*& v) {
  double sum = 0;
  while (u->index > 0 && v->index > 0) {
    if (u->index == v->index) {
      sum += u->value * v->value;
      ++u;
      ++v;
    } else if (u->index > v->index) {
      ++v;
    } else {
      ++u;
    }
  }
  return sum;
}

// Sum of u_i * v_i over the indices present in both; stops at either sentinel.
inline double sparse_dot(const sparse_feature* u, const sparse_feature* v) { return sparse_dot_walk(u, v); }

// sqrt(max(0, s(u) + s(v) - 2 k)) from the self values stored in the two
// sentinels, where k = kernel_of_dot(u . v). The one walk computes the dot
// product and reaches both sentinels.
template <class KernelOfDot>
double self_value_distance(const sparse_feature* u, const sparse_feature* v, KernelOfDot kernel_of_dot) {
  const double dot = sparse_dot_walk(u, v);
  while (u->index > 0) ++u;
  while (v->index > 0) ++v;
  const double t = u->value + v->value - 2 * kernel_of_dot(dot);
  return t > 0 ? std::sqrt(t) : 0;
}

// base^n by repeated squaring; n <= 0 gives 1.
double int_power(double base, int n);

// K(u, v) for settings.kernel_type 0..4 (linear, polynomial, rbf, sigmoid,
// precomputed); any other type gives 0. The rbf form sums (u_i - v_i)^2 over
// the union of indices.
double pair_kernel(const sparse_feature* u, const sparse_feature* v, const svm_settings& settings);

// The precomputed kernel: the value of u's element at position p (counting
// array elements from 0, the sentinel included), p being the integer part of
// the value of v's first element. The position comes from the data, so one
// outside u's elements gives 0 instead of a read out of bounds.
double precomputed_kernel(const sparse_feature* u, const sparse_feature* v);

// Writes x's self value into its sentinel's value: the squared norm for
// linear and rbf, int_power(gamma * norm2 + coef0, degree) for polynomial,
// nothing for other types. A sentinel that holds the value already is not
// written, so that threads searching from tree points only read it.
void compute_self_value(sparse_feature* x, const svm_settings& settings);

// Distance between two vectors whose self values are set:
// sqrt(max(0, s(u) + s(v) - 2 k(u, v))) with k the dot product (linear,
// rbf: the input-space Euclidean distance) or the polynomial kernel; -1 for
// every other kernel type. Costs one sparse dot product.
double tree_distance(const sparse_feature* u, const sparse_feature* v, const svm_settings& settings);
