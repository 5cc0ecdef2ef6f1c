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

// The two halves of estimate_gamma, for callers that take several quantiles
// of one set (model selection's gamma grid): the sampled pairwise distances
// of `set`, sorted ascending into selector->dist_buf, and their number m
// (0 for a set of fewer than two points). The buffer is valid until the
// next call that uses the selector.
int sorted_distance_sample(model_selector* selector, const sample_set* set);
// gamma for quantile q (clamped into [0, 1)) of the m sorted distances;
// 1048576 when m is 0 or the quantile is below 0.000695.
double gamma_at_quantile(const double* sorted, int m, double q);
