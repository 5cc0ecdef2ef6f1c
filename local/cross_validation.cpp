#include "local/cross_validation.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/leaf_scan.h"
#include "covertree/thread_searches.h"
#include "data/alloc.h"
#include "data/folds.h"
#include "data/ordered_tasks.h"
#include "data/perf_measures.h"
#include "local/local_predict.h"
#include "local/machine_model.h"
#include "local/train_local.h"
#include "svm/trained_svm.h"

namespace {

// Held-out points per parallel task: enough to outweigh a task's
// bookkeeping.
constexpr int points_per_task = 64;

}  // namespace

sample_set fold_training_part(const sample_set* train, const std::vector<int>& perm, int begin,
                         int end) {
  sample_set sub;
  sub.count = begin + (train->count - end);
  sub.x = alloc_array<sparse_feature*>(sub.count, "subprob.x");
  sub.y = alloc_array<double>(sub.count, "subprob.y");
  int k = 0;
  auto take = [&](int j) {
    sub.x[k] = train->x[perm[j]];
    sub.y[k] = train->y[perm[j]];
    sentinel_of(sub.x[k])->index = -k;
    ++k;
  };
  for (int j = 0; j < begin; ++j) take(j);
  for (int j = end; j < train->count; ++j) take(j);
  return sub;
}

double* cross_validate_local(local_machine* lm) {
  lkm_param* lkm = lm->lkm;
  const sample_set* train = lm->train;
  const int n = train->count;
  const int nfold = lkm->nfold;
  const bool probability = lkm->param->probability_estimates != 0;

  // Every fold is drawn before any training draws from the generator.
  const fold_split folds = stratified_folds(*train, nfold);
  auto* result = alloc_array<double>(n, "cv_result");

  for (int f = 0; f < nfold; ++f) {
    if (!lkm->silent)
      std::printf("\n\n====== Fold %d ======================================================================\n",
                  f);
    const int begin = folds.fold_start[f];
    const int end = folds.fold_start[f + 1];

    // Every fold is trained and reported, even one the split left empty: its
    // training draws from the shared generator (probability calibration), and
    // every later fold draws after it.
    sample_set sub = fold_training_part(train, folds.perm, begin, end);
    auto* fold_machine = new local_machine(lkm, &sub);
    fold_machine->keep_problems = false;  // a fold predicts with its models only
    train_local_models(fold_machine);

    std::vector<double> predicted(end - begin), labels(end - begin);
    {
      std::vector<sparse_feature*> held_out(end - begin);
      for (int j = begin; j < end; ++j) held_out[j - begin] = train->x[folds.perm[j]];
      const std::vector<const ct_node*> scanned =
          nearest_nodes_by_scan(*fold_machine->model->tree, *fold_machine->search, held_out.data(), end - begin);
      thread_searches searches(*fold_machine->model->tree, end - begin);
      run_ordered_blocks(end - begin, points_per_task, [&](int j) {
        // A scanned point searches nothing (the machine's state stands in,
        // unused), so no state is made for it.
        tree_search& q = scanned[j] != nullptr ? *fold_machine->search : searches.here();
        const machine_model* m = fold_machine->model.get();
        sparse_feature* x = held_out[j];
        predicted[j] = probability ? positive_probability(m, q, x, scanned[j])
                                   : predict_label(model_for_point(m, q, x, scanned[j]), x);
      }, predicted.data());
    }
    for (int j = begin; j < end; ++j) {
      result[folds.perm[j]] = predicted[j - begin];
      labels[j - begin] = train->y[folds.perm[j]];
    }
    perf_measures(labels.data(), static_cast<int>(labels.size())).print_report(predicted.data(), lkm->cv_measure);

    delete fold_machine;
    std::free(sub.x);
    std::free(sub.y);
    if (!lkm->silent)
      std::printf("====== END Fold %d ==================================================================\n",
                  f);
  }
  return result;
}
