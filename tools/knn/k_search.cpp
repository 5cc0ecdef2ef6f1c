/*
 * Scores each candidate K by cross-validation and picks one. For every K and fold a classifier is
 * built on the other folds' points and values the held-out ones; the values are put back in the
 * order of the training set, so one accuracy covers all folds. The fold split is passed in and
 * shared by every K, which keeps the scores comparable.
 */
#include "tools/knn/k_search.h"

#include <cmath>
#include <cstdlib>

#include "data/alloc.h"
#include "data/perf_measures.h"
#include "tools/knn/knn_classifier.h"

sample_set kelmo_fold_part(const sample_set* train, const fold_split& split, int begin, int end) {
  const int n = train->count;
  sample_set sub;
  sub.count = n - (end - begin);
  sub.x = alloc_array<sparse_feature*>(sub.count, "subprob.x");
  sub.y = alloc_array<double>(sub.count, "subprob.y");
  int m = 0;
  for (int j = 0; j < n; ++j) {
    if (j >= begin && j < end) continue;
    sub.x[m] = train->x[split.perm[j]];
    sub.y[m] = train->y[split.perm[j]];
    ++m;
  }
  return sub;
}

std::vector<sparse_feature*> fold_points(const sample_set* train, const fold_split& split, int begin,
                                        int end) {
  std::vector<sparse_feature*> points;
  for (int j = begin; j < end; ++j) points.push_back(train->x[split.perm[j]]);
  return points;
}

std::vector<double> k_grid_scores(const lkm_param& lkm, const sample_set* train, const fold_split& split) {
  const int n = train->count;
  const int nfold = static_cast<int>(split.fold_start.size()) - 1;
  perf_measures measures(train->y, n);
  std::vector<double> scores;
  for (int k = 0; k < lkm.k_grid_count; ++k) {
    lkm_param fold_lkm = lkm;
    fold_lkm.K = lkm.k_grid[k];
    fold_lkm.silent = true;
    std::vector<double> predicted(n);
    for (int f = 0; f < nfold; ++f) {
      const int begin = split.fold_start[f], end = split.fold_start[f + 1];
      sample_set sub = kelmo_fold_part(train, split, begin, end);
      {
        // The classifier is built from sub's address, so the inner block destroys it before sub's
        // arrays are freed.
        knn_classifier clf(&fold_lkm, &sub);
        clf.build();
        clf.release_own_search();  // the held-out points search on the loop's states
        std::vector<double> fold_values(end - begin);
        clf.fold_values(fold_points(train, split, begin, end), fold_values.data());
        for (int j = begin; j < end; ++j) predicted[split.perm[j]] = fold_values[j - begin];
      }
      // Only the pointer and label arrays are freed; the vectors belong to train.
      std::free(sub.x);
      std::free(sub.y);
    }
    scores.push_back(measures.evaluate_predictions(predicted.data(), ACCURACY, false));
  }
  return scores;
}

int best_k_index(const lkm_param& lkm, const std::vector<double>& scores) {
  int best = 0;
  for (int k = 1; k < lkm.k_grid_count; ++k) {
    // With scores NaN, 90, 90 for K of 5, 9, 7, index 1 replaces the NaN and index 2 then wins the
    // tie with its smaller K.
    if (std::isnan(scores[k])) continue;
    const bool better = std::isnan(scores[best]) || scores[k] > scores[best];
    const bool tie_won = scores[k] == scores[best] && lkm.k_grid[k] < lkm.k_grid[best];
    if (better || tie_won) best = k;
  }
  return best;
}
