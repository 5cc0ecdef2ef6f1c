/*
 * Chooses C, gamma, K and KP together by cross-validation over every combination of the grids. For
 * each fold, one tree with its local problems is built per K and each held-out point is routed to
 * a local problem; the cells of that K then train their own models on those problems and store
 * predictions by cell and sample. Once all folds are done, each cell gets one score and ties go to
 * the simpler cell. The steps share the cell order, K outermost, so cell t belongs to K index t /
 * per_k. Folds renumber the sentinels of the training vectors, so dataset numbering is put back
 * before scoring.
 */
#include "local/grid_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/queries.h"
#include "covertree/thread_searches.h"
#include "covertree/tree_search.h"
#include "data/alloc.h"
#include "data/folds.h"
#include "data/ordered_tasks.h"
#include "data/perf_measures.h"
#include "data/print.h"
#include "data/read_failure.h"
#include "data/task_output.h"
#include "local/cross_validation.h"
#include "local/local_machine.h"
#include "local/local_problems.h"
#include "local/machine_model.h"
#include "local/train_local.h"
#include "svm/trained_svm.h"

namespace {

// Held-out points per parallel search task.
constexpr int points_per_task = 64;

// The default K grid starts here and doubles.
constexpr int first_default_k = 50;

// The tie key of a gamma grid value: smaller is nearer the middle.
std::vector<double> gamma_tie_keys(const std::vector<double>& gammas) {
  // Without a positive gamma these stay infinite and middle becomes NaN, but only the positive
  // branch below reads it.
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (double g : gammas)
    if (g > 0) {
      low = std::min(low, std::log10(g));
      high = std::max(high, std::log10(g));
    }
  const double middle = (low + high) / 2;
  std::vector<double> keys;
  for (double g : gammas) {
    // A negative value is a quantile: -0.3 gets key 0.2, its distance from the median. Positive
    // widths are compared on a log scale and start at 1, so quantiles between 0 and 1 rank before
    // them: 0.01, 1 and 100 have middle 0 and keys 3, 1 and 3.
    if (g < 0)
      keys.push_back(std::fabs(-g - 0.5));
    else if (g > 0)
      keys.push_back(1 + std::fabs(std::log10(g) - middle));
    else
      keys.push_back(std::numeric_limits<double>::infinity());
  }
  return keys;
}

// Whether cell a beats cell b on equal scores.
bool wins_tie(const grid_cell& a, double a_key, const grid_cell& b, double b_key) {
  // Smaller K wins, then smaller C, then the gamma nearer the middle. A full tie returns false,
  // which leaves the earlier cell in place.
  if (a.K != b.K) return a.K < b.K;
  if (a.C != b.C) return a.C < b.C;
  // Quantiles 0.3 and 0.7 lie equally near 0.5, whatever the rounding says.
  constexpr double same_key = 1e-9;
  return a_key < b_key - same_key;
}

// One fold of the search: for every K a machine (tree and local problems)
// and each held-out point's route to its local problem; then every cell of
// the grid, whose held-out predictions go to predicted[cell][i].
class fold_search {
 public:
  fold_search(const lkm_param& lkm, const sample_set* train, const fold_split& folds, int f)
      : lkm_(lkm), train_(train), folds_(folds), begin_(folds.fold_start[f]),
        end_(folds.fold_start[f + 1]) {
    // lkm_ is a copy, so these changes do not reach the caller's record; the settings behind
    // lkm_.param are still shared.
    lkm_.silent = true;
    lkm_.selection_mode = 0;
    lkm_.nfold = -1;
    // This renumbers the sentinels of the shared training vectors to positions in part_, so only
    // one fold_search may be in use at a time.
    part_ = fold_training_part(train, folds.perm, begin_, end_);
  }
  // The machines were built on part_ and lkm_, so they go first. Only the two arrays of part_ are
  // freed; the vectors belong to the training set.
  ~fold_search() {
    for (k_machine& k : machines_) delete k.machine;
    std::free(part_.x);
    std::free(part_.y);
  }
  // A copy would delete the same machines twice, and they point at this object's lkm_ and part_.
  fold_search(const fold_search&) = delete;
  fold_search& operator=(const fold_search&) = delete;

  // Builds the machine of one K (K and KP of `cell`): its tree, its local
  // problems and the routes of the held-out points.
  void build(const grid_cell& cell) {
    // Must be called once per K in grid order, because score() finds a machine by its position in
    // machines_.
    k_machine k;
    k.machine = new local_machine(&lkm_, &part_);
    local_machine* lm = k.machine;
    lm->model = std::make_unique<machine_model>(new cover_tree(lkm_.param, lkm_.relaxation, true));
    lm->prob = add_points(lm->model->tree.get(), &part_);
    lm->search = std::make_unique<tree_search>(*lm->model->tree, tree_search::seed::from_build);
    machine_model* m = lm->model.get();
    m->K = cell.K;
    m->KP = cell.KP;
    createLocalProbs(m, *lm->search);
    const int held_out = end_ - begin_;
    std::vector<int> nearest(held_out, -1);
    if (held_out > 0) {
      const cover_tree& ct = *m->tree;
      thread_searches searches(ct, held_out);
      run_ordered_blocks(held_out, points_per_task, [&](int j) {
        tree_search& q = searches.here();
        sparse_feature* x = train_->x[folds_.perm[begin_ + j]];
        prepare_query(ct, q, x);
        nearest[j] = sample_id(nearest_node(ct, q, x)->x()[0]);
      }, nearest.data());
    }
    // The nearest tree point's id is a position in part_, and lpm_ind turns it into a local
    // problem. Neither depends on the cell's C or gamma, so one route serves all cells of this K.
    for (int j = 0; j < held_out; ++j) k.route.push_back(lm->prob->lpm_ind[nearest[j]]);
    machines_.push_back(std::move(k));
  }

  // Scores every cell, cells[t] on the machine of K index t / per_k.
  void score(const std::vector<grid_cell>& cells, int per_k,
             std::vector<std::vector<double>>* predicted) {
    const int held_out = end_ - begin_;
    // In an MPI job a cell's task carries its held-out values.
    auto sample_of = [&](int j) { return folds_.perm[begin_ + j]; };
    // Both functions walk the held-out points in the same order; values carry no index, so a
    // change to one needs the same change in the other.
    const task_transfer transfer{
        [&](int t, byte_writer& to) {
          for (int j = 0; j < held_out; ++j) to.put((*predicted)[t][sample_of(j)]);
        },
        [&](int t, byte_reader& from) {
          for (int j = 0; j < held_out; ++j) (*predicted)[t][sample_of(j)] = from.get<double>();
        }};
    run_ordered_tasks(static_cast<int>(cells.size()), {}, [&](int t) {
      // The engine's text of a cell's many trainings is noise beside the
      // table; the hook is this thread's, restored for an inline loop.
      const print_function owner_hook = print_hook;
      print_hook = print_nothing;
      const grid_cell& cell = cells[t];
      const k_machine& k = machines_[t / per_k];
      // Cells run as parallel tasks over the same lkm_.param, so each changes its own copy.
      // Probabilities are off because cells are compared on predicted labels.
      svm_settings settings = *lkm_.param;
      settings.C = cell.C;
      settings.gamma = cell.gamma;
      settings.probability_estimates = 0;
      // One model per local problem, owned by this task and freed once the held-out points are
      // predicted. The machine itself is shared by the cells of its K.
      std::vector<trained_svm*> models(k.machine->model->n_local_probs, nullptr);
      train_problem_models(k.machine, settings, models.data());
      std::vector<double>& out = (*predicted)[t];
      for (int j = 0; j < held_out; ++j) {
        const int sample = sample_of(j);
        out[sample] = predict_label(models[k.route[j]], train_->x[sample]);
      }
      for (trained_svm* m : models) free_trained_svm(m);
      print_hook = owner_hook;
    }, [](int) { return true; }, &transfer);
  }

  int problems(int k) const { return machines_[k].machine->model->n_local_probs; }

 private:
  struct k_machine {
    local_machine* machine = nullptr;  // owned: tree and problems of one K
    std::vector<int> route;            // per held-out point: its local problem
  };
  lkm_param lkm_;  // the run's, silenced, without selection
  const sample_set* train_;
  // A reference: the split must outlive this object.
  const fold_split& folds_;
  int begin_, end_;
  sample_set part_;
  std::vector<k_machine> machines_;  // in K grid order
};

}  // namespace

std::vector<double> default_c_grid() { return {1, 10, 100, 1000, 10000}; }

std::vector<double> default_gamma_grid() { return {-0.1, -0.3, -0.5, -0.7, -0.9}; }

// For 1000 points the grid is 50, 100, 200, 400, 800, 1000. The strict comparison keeps the last
// value from appearing twice; with 50 points or fewer it is the only one, and never below 1.
std::vector<int> default_k_grid(int points) {
  std::vector<int> grid;
  for (long k = first_default_k; k < points; k *= 2) grid.push_back(static_cast<int>(k));
  grid.push_back(std::max(1, points));
  return grid;
}

const char* measure_name(int measure) {
  switch (measure) {
    case PRECISION: return "precision";
    case RECALL: return "recall";
    case FMEASURE: return "fmeasure";
    default: return "accuracy";
  }
}

// Cells with a NaN score are passed over. If no cell has a usable score the answer is 0, so
// callers must not index an empty grid with it.
int choose_grid_cell(const std::vector<grid_cell>& cells, const std::vector<double>& scores) {
  std::vector<double> gammas;
  for (const grid_cell& c : cells) gammas.push_back(c.gamma);
  const std::vector<double> keys = gamma_tie_keys(gammas);
  int best = -1;
  for (int i = 0; i < static_cast<int>(cells.size()); ++i) {
    if (std::isnan(scores[i])) continue;
    if (best < 0 || scores[i] > scores[best] ||
        (scores[i] == scores[best] && wins_tie(cells[i], keys[i], cells[best], keys[best])))
      best = i;
  }
  return best < 0 ? 0 : best;
}

// C varies fastest and K slowest. With 2 gammas and 5 values of C, per_k is 10 and cell 13 has K
// index 1, gamma index 0 and C index 3. KP is truncated: K 50 with fraction 0.25 gives 12.
std::vector<grid_cell> cells_of_grids(const lkm_param& lkm) {
  std::vector<grid_cell> cells;
  for (int k = 0; k < lkm.k_grid_count; ++k)
    for (int g = 0; g < lkm.g_grid_count; ++g)
      for (int c = 0; c < lkm.c_grid_count; ++c) {
        const int K = lkm.k_grid[k];
        cells.push_back({lkm.c_grid[c], lkm.g_grid[g], K, static_cast<int>(K * lkm.kp_fraction)});
      }
  return cells;
}

grid_search_result cross_validated_grid_search(const lkm_param& lkm, const sample_set* train) {
  grid_search_result result;
  result.cells = cells_of_grids(lkm);
  const int per_k = lkm.g_grid_count * lkm.c_grid_count;
  if (result.cells.empty()) fail_run(false, "grid search: a grid holds no value\n");

  const int n = train->count;
  // Drawn once, so every cell is compared on the same folds.
  const fold_split folds = stratified_folds(*train, lkm.nfold);
  std::vector<std::vector<double>> predicted(result.cells.size(), std::vector<double>(n, 0.0));
  for (int f = 0; f < lkm.nfold; ++f) {
    fold_search fold(lkm, train, folds, f);
    // Cell k * per_k is the first of its K; build() reads only K and KP, which all cells of that K
    // share.
    for (int k = 0; k < lkm.k_grid_count; ++k) fold.build(result.cells[k * per_k]);
    fold.score(result.cells, per_k, &predicted);
    if (!lkm.silent) {
      std::printf("grid search fold %d of %d:", f + 1, lkm.nfold);
      for (int k = 0; k < lkm.k_grid_count; ++k)
        std::printf(" K %d: %d local problems;", lkm.k_grid[k], fold.problems(k));
      std::printf(" %d cells\n", static_cast<int>(result.cells.size()));
      std::fflush(stdout);
    }
  }
  // Done after the last fold_search is gone, since its trees read ids from these sentinels.
  for (int i = 0; i < n; ++i) sentinel_of(train->x[i])->index = -i;

  perf_measures measures(train->y, n);
  // Each cell is scored once over the predictions of all folds together, not as a mean of fold
  // scores.
  for (const std::vector<double>& p : predicted)
    result.scores.push_back(measures.evaluate_predictions(p.data(), lkm.selection_measure, false));
  result.best = choose_grid_cell(result.cells, result.scores);
  return result;
}

// Scores are printed as percentages, 0.875 as 87.50. A negative gamma is printed as it stands,
// meaning a quantile. result.best must index an existing cell.
void print_grid_search(const grid_search_result& result, int nfold, int measure, const char* title,
                       bool with_kp) {
  std::printf("*********************************************************\n");
  std::printf("*** %s: %d-fold cross-validation of %d cells\n", title, nfold,
              static_cast<int>(result.cells.size()));
  std::printf(with_kp ? "C\tgamma\tK\tKP\t%s\n" : "C\tgamma\tK\t%s\n", measure_name(measure));
  for (size_t i = 0; i < result.cells.size(); ++i) {
    const grid_cell& c = result.cells[i];
    if (with_kp)
      std::printf("%g\t%g\t%d\t%d\t%.2f\n", c.C, c.gamma, c.K, c.KP, 100 * result.scores[i]);
    else
      std::printf("%g\t%g\t%d\t%.2f\n", c.C, c.gamma, c.K, 100 * result.scores[i]);
  }
  const grid_cell& best = result.cells[result.best];
  std::printf("*** BEST C %f\n", best.C);
  std::printf("*** BEST G %f\n", best.gamma);
  if (with_kp)
    std::printf("*** BEST K %d (KP %d)\n", best.K, best.KP);
  else
    std::printf("*** BEST K %d\n", best.K);
  std::printf("*** END %s\n\n", title);
  std::fflush(stdout);
}

grid_search_result select_by_grid_search(svm_settings* param, lkm_param* lkm, const sample_set* train) {
  // Only a missing K grid is filled in here; the C and gamma grids must already be set. With 103
  // samples and 5 folds, a fold holds out up to 21 by this count, leaving 82 points and the grid
  // 50, 82.
  if (!lkm->k_grid) {
    // The largest default K is every point of a fold's training part.
    const int points = train->count - (train->count + lkm->nfold - 1) / lkm->nfold;
    const std::vector<int> k = default_k_grid(points);
    lkm->k_grid = alloc_array<int>(static_cast<int>(k.size()), "lkm_param->k_grid");
    std::copy(k.begin(), k.end(), lkm->k_grid);
    lkm->k_grid_count = static_cast<int>(k.size());
  }
  grid_search_result result = cross_validated_grid_search(*lkm, train);
  print_grid_search(result, lkm->nfold, lkm->selection_measure, "L3 GRID SEARCH", true);
  const grid_cell& best = result.cells[result.best];
  // The winner replaces the run's values, and clearing the selection mode and fold count leaves
  // lkm describing a plain training run. gamma may still be a negative quantile.
  param->C = best.C;
  param->gamma = best.gamma;
  lkm->K = best.K;
  lkm->KP = best.KP;
  lkm->selection_mode = 0;
  lkm->nfold = -1;
  return result;
}
