#pragma once
// Local estimate of the RBF kernel width from sampled pairwise distances.
#include "data/sample_set.h"

class model_selector;

// Euclidean input-space distance of two vectors whose sentinels hold their
// squared norms: sqrt(s(u) + s(v) - 2 u.v). A radicand that rounding makes
// negative (coincident points) gives 0.
double input_distance(const sparse_feature* u, const sparse_feature* v);

// gamma = 1 / (2 d^2), with d the q-quantile of up to dist_buf_size pairwise
// distances among evenly strided points of `set` (all points when fewer than
// 140; the pairs with the smallest first positions when the cap is reached).
// Every vector's sentinel must hold its squared norm. q is clamped into
// [0, 1). A quantile below 0.000695, and a set of fewer than two points
// (no spread at all, like coincident points), give 1048576 (2^20).
// Uses selector->dist_buf; allocates nothing.
double estimate_gamma(model_selector* selector, const sample_set* set, double q);
