#pragma once
// Cross-validation of Kelmo's K: every K of a grid judged on the same folds,
// each held-out point valued as Kelmo -v values it with that K.
#include <vector>

#include "data/folds.h"
#include "data/sample_set.h"
#include "local/lkm_param.h"

// The training part of fold [begin, end) of split: the earlier folds, then
// the later ones, vectors and labels shared with train; the caller frees its
// x and y arrays (labels "subprob.x", "subprob.y").
sample_set kelmo_fold_part(const sample_set* train, const fold_split& split, int begin, int end);

// The held-out points of fold [begin, end) of split, in fold order.
std::vector<sparse_feature*> fold_points(const sample_set* train, const fold_split& split, int begin, int end);

// The accuracy of the cross-validation values (Kelmo -v's, the strategy
// and relaxation of lkm) for every K of lkm.k_grid, in grid order. Each
// (K, fold) builds its own tree, silently; the held-out points run in
// parallel, so the scores are the same at any thread count. Every fold's
// training part must hold at least one sample.
std::vector<double> k_grid_scores(const lkm_param& lkm, const sample_set* train, const fold_split& split);

// The index of the chosen K: the largest score; a NaN never wins; among
// equal scores the smaller K, then the first; 0 when every score is NaN.
int best_k_index(const lkm_param& lkm, const std::vector<double>& scores);
