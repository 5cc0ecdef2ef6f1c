#pragma once
// Cross-validated grid search of the whole local machine: every cell
// (C, gamma, K) of the grids is judged by an n-fold cross-validation of the
// complete machine (tree, local problems, one SVM per problem, routing of
// each held-out point to its nearest training point's model) on the
// training set, and the best cell is chosen.
//
// The folds are stratified and drawn once, before anything is trained, from
// the process-wide generator; every cell is judged on the same folds. What
// the cells of a fold share, and why that is exact: for each K one tree,
// one cut of local problems and one route per held-out point (its nearest
// training point's problem), used by every C x gamma cell of that K. The
// tree distance of the linear and RBF kernels is the input-space Euclidean
// distance, which no C or gamma changes (a gamma grid value changes only the
// SVMs, or asks for a per-problem estimate from the problem's own points),
// and the level walk that cuts the problems reads only the tree, K and KP.
// Each K has a tree of its own (built exactly as a fresh run builds it) so
// that the cells of all K values of a fold can train side by side; a tree
// costs little beside the cells' SVMs.
// A cell then trains every local model of the fold (train_problem_models,
// the shrinking policy included) and predicts its held-out points, exactly
// as cross_validate_local's fold machine would with that cell's values.
// Cells score labels: they train without probability estimates, so that no
// cell draws from the generator.
//
// Threads: the cells of one fold run as ordered tasks, each training its
// models in order; one cell alone trains its models in parallel. The folds
// go one after the other (each fold renumbers the shared vectors'
// sentinels). Scores are pooled over all folds and taken in cell order, so
// the table and the choice are the same at any thread count.
#include <vector>

#include "data/sample_set.h"
#include "local/lkm_param.h"

// One setting of the grid.
struct grid_cell {
  double C = 0;
  double gamma = 0;  // a grid value: negative asks for a per-problem estimate
  int K = 0;
  int KP = 0;
};

// The cells in table order (K, then gamma, then C, each in grid order),
// the measure of each over the pooled cross-validation predictions (a
// fraction; NaN when undefined) and the index of the chosen cell.
struct grid_search_result {
  std::vector<grid_cell> cells;
  std::vector<double> scores;
  int best = 0;
};

// The cells of lkm's grids in table order, KP = K * kp_fraction truncated.
std::vector<grid_cell> cells_of_grids(const lkm_param& lkm);

// The chosen cell: the largest score; among equal scores the smaller K,
// then the smaller C, then the gamma nearer the middle of the grid's
// quantile range (for an estimate request g, |-g - 0.5|; fixed widths by
// the distance of log10(gamma) to the middle of the grid's fixed widths,
// after every estimate request), then the first in table order. A NaN never
// wins; when every score is NaN the first cell stands.
int choose_grid_cell(const std::vector<grid_cell>& cells, const std::vector<double>& scores);

// Runs the search on `train` with lkm's folds (nfold >= 2), grids (every
// one non-empty), kp_fraction, relaxation, add_positives and
// selection_measure, and *lkm.param's other settings. Prints, unless
// lkm.silent, one progress line per fold. On return every vector's
// sentinel carries its dataset position again, so that the whole set can
// be trained on next.
grid_search_result cross_validated_grid_search(const lkm_param& lkm, const sample_set* train);

// Prints the table and the choice (also in silent runs: it is the run's
// report):
//   "*** <title>: %d-fold cross-validation of %d cells\n"
//   "C\tgamma\tK\tKP\t<measure>\n", one "%g\t%g\t%d\t%d\t%.2f\n" line per
//   cell (the measure in percent), then "*** BEST C %f\n", "*** BEST G %f\n",
//   "*** BEST K %d (KP %d)\n" and "*** END <title>\n\n". Without with_kp the
//   KP column and "(KP %d)" are left out. The trainer's title is
//   "L3 GRID SEARCH".
void print_grid_search(const grid_search_result& result, int nfold, int measure, const char* title,
                       bool with_kp);

// The measure's name in the table header: accuracy, precision, recall or
// fmeasure.
const char* measure_name(int measure);

// The whole -L 3 selection before a training on all of train: fills in
// the default K grid when lkm has none (up to a fold's training part,
// allocated into lkm's grid), runs the search, prints its table with the
// title "L3 GRID SEARCH" and leaves the best cell's C, gamma (in *param), K
// and KP in the records, with no selection and no folds left for the
// training. Returns the search's result.
grid_search_result select_by_grid_search(svm_settings* param, lkm_param* lkm, const sample_set* train);

// Default grids of the search, for grids left out: C 1, 10, ..., 10^4;
// gamma the estimate requests at the quantiles 0.1, 0.3, 0.5, 0.7, 0.9; K
// 50, 100, 200, ... (doubling) while below `points`, then `points` itself
// (a single value `points` when it is 50 or fewer).
std::vector<double> default_c_grid();
std::vector<double> default_gamma_grid();
std::vector<int> default_k_grid(int points);
