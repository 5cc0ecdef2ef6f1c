#include "tools/noise/noise_reducer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "covertree/cover_tree.h"
#include "covertree/leaf_scan.h"
#include "covertree/queries.h"
#include "covertree/thread_searches.h"
#include "covertree/tree_search.h"
#include "data/ordered_tasks.h"
#include "data/task_output.h"
#include "data/read_failure.h"
#include "local/gamma.h"
#include "local/local_machine.h"
#include "local/machine_model.h"
#include "local/model_selection.h"
#include "local/train_local.h"
#include "svm/trained_svm.h"
#include "tools/common/class_warnings.h"
#include "tools/noise/edited_writer.h"
#include "tools/noise/majority.h"

noise_reducer::noise_reducer(lkm_param* lkm, sample_set* train, std::string output_name)
    : lkm(lkm), train(train), output_name(std::move(output_name)), selector(std::make_unique<model_selector>(0)) {}

noise_reducer::~noise_reducer() = default;

namespace {

int removed_count(const std::vector<char>& flags) {
  return static_cast<int>(std::count(flags.begin(), flags.end(), 1));
}

// The tree of methods 0, 2 and 3 over the whole set; `points` is its point
// table.
void build_tree(noise_reducer* nr) {
  if (nr->ct != nullptr) return;
  nr->ct = std::make_unique<cover_tree>(nr->lkm->param, nr->lkm->relaxation, nr->lkm->silent);
  nr->points = add_points(nr->ct.get(), nr->train);
}

int point_count(const noise_reducer* nr) { return nr->points != nullptr ? nr->points->count : 0; }

// The scan of the tree's leaves for the samples' neighbourhoods: active
// where it answers them faster than the tree's search.
std::unique_ptr<k_nearest_scan> neighbourhood_scan(const noise_reducer* nr) {
  tree_search probe(*nr->ct);
  sparse_feature* const* x = nr->points != nullptr ? nr->points->x : nullptr;
  return std::make_unique<k_nearest_scan>(*nr->ct, probe, x, point_count(nr),
                                          neighbourhood_scan_k(*nr->ct, nr->lkm->K, 1));
}

// The K nearest other samples of point i, in increasing distance of their
// nodes. Freed with free_neighbourhood.
// From the scan's batches where they decide it, else searched on `search`,
// a state of nr's tree.
sample_set* neighbourhood_of(const noise_reducer* nr, tree_search& search, k_nearest_batches& scanned, int i) {
  int found = -1;
  const std::vector<scanned_leaf> leaves = scanned.take(i, &found);
  if (found >= 0) {
    sample_set* set = nearest_points_of_leaves(*nr->ct, nr->points->x[i], nr->lkm->K, 1, leaves.data(), found);
    if (set != nullptr) return set;
  }
  return nearest_points(*nr->ct, search, nr->points->x[i], nr->lkm->K, 1);
}

// Points per parallel task of the majority rules: enough to outweigh a
// task's bookkeeping.
constexpr int points_per_task = 64;

void free_neighbourhood(sample_set* set) {
  std::free(set->x);
  std::free(set->y);
  std::free(set);
}

// Method 0 for one sample: whether the SVM of its neighbourhood mispredicts
// it. `q` is the quantile of the gamma estimate (used when the global gamma
// is negative).
// It searches on `search` (a state of nr's tree) and estimates in
// `selector`'s buffer.
bool svm_contradicts(const noise_reducer* nr, tree_search& search, k_nearest_batches& scanned,
                     model_selector* selector, int i, double q) {
  const svm_settings* global = nr->lkm->param;
  const bool silent = nr->lkm->silent;
  sample_set* neighbourhood = neighbourhood_of(nr, search, scanned, i);
  svm_settings* s = copy_settings(global);
  if (!silent) out_printf("train %d \t", i);
  if (global->kernel_type == RBF && global->gamma < 0)
    s->gamma = estimate_gamma(selector, neighbourhood, q);
  if (!silent) out_printf("%f %f\n", s->C, s->gamma);

  trained_svm* model = train_svm(neighbourhood, s);
  const bool contradicted = predict_label(model, nr->points->x[i]) != nr->points->y[i];
  if (contradicted && !silent) out_printf("removed\n");

  free_trained_svm(model);
  free_settings_arrays(s);
  std::free(s);
  free_neighbourhood(neighbourhood);
  return contradicted;
}

// Method 0's model selection, before the per-sample loop: C (linear kernel)
// or C and gamma (RBF kernel) chosen on -M drawn neighbourhoods of K points
// with K/2 inner ones, left in the global settings.
void select_for_knn_svm(noise_reducer* nr) {
  lkm_param* lkm = nr->lkm;
  const int kernel = lkm->param->kernel_type;
  if (lkm->selection_mode != 1 || (kernel != LINEAR && kernel != RBF)) return;
  const int inner = lkm->K / 2, size = lkm->K;
  tree_search search(*nr->ct, tree_search::seed::from_build);
  const neighbourhood_list drawn = draw_selection_neighbourhoods(
      nr->ct.get(), search, default_selection_seed, lkm->selection_models, size, inner, lkm->balance_threshold);
  const grid_view<double> c_grid(lkm->c_grid, lkm->c_grid_count);
  if (kernel == LINEAR)
    select_c_over_neighbourhoods(nr->selector.get(), drawn, lkm, c_grid, inner, size);
  else
    select_cg_over_neighbourhoods(nr->selector.get(), drawn, lkm, c_grid,
                                  grid_view<double>(lkm->g_grid, lkm->g_grid_count), inner, size);
}

}  // namespace

std::vector<char> knn_svm_flags(noise_reducer* nr) {
  if (nr->train->count == 1) {
    fail_run(false, "kNN-SVM editing needs at least two samples: a lone sample has no "
                    "neighbour to train on\n");
  }
  build_tree(nr);
  if (nr->points != nullptr) select_for_knn_svm(nr);
  const double q = -nr->lkm->param->gamma;
  const int n = point_count(nr);
  std::vector<char> removed(n, 0);
  // One SVM per sample, each thread on its own search state and buffer.
  // Nothing draws: the editing SVMs have no probability estimates.
  const std::unique_ptr<k_nearest_scan> scan = neighbourhood_scan(nr);
  k_nearest_batches scanned(*scan, n);
  thread_searches searches(*nr->ct, n);
  per_thread<model_selector> selectors(n);
  run_ordered_blocks(n, 1, [&](int i) {
    model_selector& selector = selectors.get([] { return std::make_unique<model_selector>(0); });
    removed[i] = svm_contradicts(nr, searches.here(), scanned, &selector, i, q) ? 1 : 0;
  }, removed.data());
  return removed;
}

std::vector<char> knn_majority_flags(noise_reducer* nr, bool shrinking) {
  build_tree(nr);
  const bool conservative = nr->lkm->conservative;
  const int n = point_count(nr);
  std::vector<char> removed(n, 0);
  const std::unique_ptr<k_nearest_scan> scan = neighbourhood_scan(nr);
  k_nearest_batches scanned(*scan, n);
  thread_searches searches(*nr->ct, n);
  run_ordered_blocks(n, points_per_task, [&](int i) {
    sample_set* neighbourhood = neighbourhood_of(nr, searches.here(), scanned, i);
    const double label = nr->points->y[i];
    if (!shrinking) {
      removed[i] = !majority_agrees(neighbourhood->y, neighbourhood->count, label, conservative);
    } else {
      // Rejected by any prefix, from the whole neighbourhood down to the
      // single nearest neighbour.
      for (int m = neighbourhood->count; m > 0 && !removed[i]; --m)
        removed[i] = !majority_agrees(neighbourhood->y, m, label, conservative);
    }
    free_neighbourhood(neighbourhood);
  }, removed.data());
  return removed;
}

std::vector<char> local_machine_flags(noise_reducer* nr) {
  local_machine machine(nr->lkm, nr->train);
  train_local_models(&machine);
  const machine_model* m = machine.model.get();
  const sample_set* points = m->points();

  std::vector<char> removed(nr->train->count, 0);
  for (int p = 0; p < m->n_local_probs; ++p) {
    const local_problem* problem = m->problems[p];
    const trained_svm* model = m->local_models[p];
    // The points nearest the centre, those the problem may be responsible
    // for; a problem can hold fewer than KP points.
    const int inner = std::min(m->KP, problem->count);
    for (int j = 0; j < inner; ++j) {
      const sparse_feature* x = points->x[problem->ids[j]];
      const int id = sample_id(x);
      if (removed[id]) continue;
      if (predict_label(model, x) != points->y[problem->ids[j]]) removed[id] = 1;
    }
  }
  return removed;
}

bool edit_knn_svm(noise_reducer* nr) {
  const std::vector<char> removed = knn_svm_flags(nr);
  std::printf("\n%d samples removed\n", removed_count(removed));
  const sample_set* points = nr->points ? nr->points : nr->train;
  warn_of_removed_classes(*points, removed.data());
  return write_edited_with_ids(nr->output_name, points, removed.data());
}

bool edit_local_machine(noise_reducer* nr) {
  const std::vector<char> removed = local_machine_flags(nr);
  std::printf("\nTovuNR removed %d samples.\n", removed_count(removed));
  warn_of_removed_classes(*nr->train, removed.data());
  return write_edited(nr->output_name, nr->train, removed.data());
}

namespace {

bool edit_by_majority(noise_reducer* nr, bool shrinking) {
  const std::vector<char> removed = knn_majority_flags(nr, shrinking);
  const sample_set* points = nr->points ? nr->points : nr->train;
  const bool written = write_edited(nr->output_name, points, removed.data());
  std::printf("deleted %d\n", removed_count(removed));
  warn_of_removed_classes(*points, removed.data());
  return written;
}

}  // namespace

bool edit_knn_majority(noise_reducer* nr) { return edit_by_majority(nr, false); }

bool edit_knn_majority_shrinking(noise_reducer* nr) { return edit_by_majority(nr, true); }

bool reduce_noise(noise_reducer* nr) {
  switch (nr->lkm->score_all_inner) {
    case EDIT_KNN_SVM: return edit_knn_svm(nr);
    case EDIT_LOCAL_MACHINE: return edit_local_machine(nr);
    case EDIT_KNN_MAJORITY: return edit_knn_majority(nr);
    case EDIT_KNN_MAJORITY_SHRINKING: return edit_knn_majority_shrinking(nr);
    default: return true;
  }
}
