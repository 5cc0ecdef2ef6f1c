// Kelmo: k-nearest-neighbour classification in a kernel-induced space, with
// the neighbours found through a cover tree. Test mode labels a testing set
// and writes the values; cross-validation mode reports per fold.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "covertree/thread_searches.h"
#include "data/alloc.h"
#include "data/folds.h"
#include "data/ordered_tasks.h"
#include "data/output_file.h"
#include "data/perf_measures.h"
#include "data/print.h"
#include "data/processes.h"
#include "data/reader.h"
#include "data/task_output.h"
#include "data/threads.h"
#include "tools/common/class_warnings.h"
#include "tools/knn/k_search.h"
#include "tools/knn/knn_classifier.h"
#include "tools/knn/options.h"

namespace {

// Prints the report that -E selects.
void report(const double* labels, const double* predicted, int n, int measure) {
  perf_measures(labels, n).print_report(predicted, measure);
}

void require_samples(const sample_set* set, const char* what) {
  if (set->count > 0) return;
  std::fflush(stdout);
  std::fprintf(stderr, "Kelmo: %s holds no samples; a tree needs at least one\n", what);
  std::exit(1);
}

void run_test_mode(lkm_param* lkm, sample_set* train, const sample_set* test,
                   const std::string& output_name) {
  // Opened before the build so that a name that cannot be written fails at
  // once; an earlier file of that name stays as it was until the commit.
  output_file out(output_name);
  if (!out.is_open()) {
    std::fflush(stdout);
    std::fprintf(stderr, "Kelmo: can't create output label file %s\n", output_name.c_str());
    std::exit(1);
  }
  knn_classifier clf(lkm, train);
  // The test queries read the tree's point table only: it takes the set's
  // arrays over instead of copying them.
  clf.build_taking_arrays(train);

  std::vector<double> predicted(test->count);
  const std::unique_ptr<k_nearest_scan> k_scan = lkm->K != 1 ? clf.k_scan(test->x, test->count) : nullptr;
  const std::vector<const ct_node*> scanned = clf.scanned_nearest(test);
  // The loop's searches run on states of their own: one cache of the whole
  // tree less while they run.
  clf.release_own_search();
  if (k_scan != nullptr && k_scan->active()) {
    values_by_scan(clf, *k_scan, test->count, true, predicted.data(),
                   [&](knn_classifier::query q, int i) { return clf.test_value(q, test->x[i]); });
  } else if (std::find(scanned.begin(), scanned.end(), nullptr) == scanned.end()) {
    // All answered by the scan: nothing left to search, so no thread makes
    // a search state (a distance cache of the whole tree).
    for (int i = 0; i < test->count; ++i) predicted[i] = clf.nearest_label(scanned[i]);
  } else {
    each_point_in_parallel(clf, test->count, predicted.data(), [&](knn_classifier::query q, int i) {
      if (lkm->K != 1 && i % 1000 == 0) {
        out_printf("Tested %d\n", i);
        out_flush();
      }
      predicted[i] = scanned[i] != nullptr ? clf.nearest_label(scanned[i]) : clf.test_value(q, test->x[i]);
    });
  }

  for (double v : predicted) std::fprintf(out.stream(), "%g\n", v);
  if (!out.commit()) {
    std::fflush(stdout);
    std::fprintf(stderr, "Kelmo: can't write output label file %s\n", output_name.c_str());
    std::exit(1);
  }
  report(test->y, predicted.data(), test->count, lkm->cv_measure);
}

void run_cross_validation(lkm_param* lkm, const sample_set* train) {
  const int n = train->count;
  const fold_split split = stratified_folds(*train, lkm->nfold);
  std::vector<double> predicted(n);

  for (int f = 0; f < lkm->nfold; ++f) {
    std::printf("\n\n====== Fold %d ======================================================================\n", f);
    const int begin = split.fold_start[f], end = split.fold_start[f + 1];
    sample_set sub = kelmo_fold_part(train, split, begin, end);
    require_samples(&sub, "the training part of a fold");

    std::vector<double> fold_labels, fold_values;
    {
      knn_classifier clf(lkm, &sub);
      clf.build();
      clf.release_own_search();  // the held-out points search on the loop's states
      fold_values.resize(end - begin);
      clf.fold_values(fold_points(train, split, begin, end), fold_values.data());
      for (int j = begin; j < end; ++j) {
        const int point = split.perm[j];
        predicted[point] = fold_values[j - begin];
        fold_labels.push_back(train->y[point]);
      }
    }
    report(fold_labels.data(), fold_values.data(), end - begin, lkm->cv_measure);
    std::free(sub.x);
    std::free(sub.y);
    std::printf("====== END Fold %d ==================================================================\n", f);
  }
  report(train->y, predicted.data(), n, lkm->cv_measure);
}

// -N: every K of the grid cross-validated on the same folds, as -v would
// with that K, silently; prints the table and leaves the best K (by
// accuracy of the cross-validation values; ties: the smaller K) in lkm.
void search_k(lkm_param* lkm, const sample_set* train) {
  const fold_split split = stratified_folds(*train, lkm->nfold);
  const std::vector<double> scores = k_grid_scores(*lkm, train, split);
  const int best = best_k_index(*lkm, scores);
  std::printf("*********************************************************\n");
  std::printf("*** KNN GRID SEARCH: %d-fold cross-validation of %d cells\nK\taccuracy\n", lkm->nfold,
              lkm->k_grid_count);
  for (int k = 0; k < lkm->k_grid_count; ++k) std::printf("%d\t%.2f\n", lkm->k_grid[k], 100 * scores[k]);
  std::printf("*** BEST K %d\n*** END KNN GRID SEARCH\n\n", lkm->k_grid[best]);
  std::fflush(stdout);
  lkm->K = lkm->k_grid[best];
}

// Both roads out of main free the same records, so a memory check sees no loss.
void release_records(sample_set* train, sample_set* test, svm_settings* settings, lkm_param* lkm) {
  free_dataset(train);
  free_dataset(test);
  std::free(train);
  std::free(test);
  std::free(settings);
  std::free(lkm->k_grid);
  std::free(lkm);
}

}  // namespace

int main(int argc, char** argv) {
  start_processes();  // an MPI job's rank, LKM_THREADS: before anything is written
  auto* train = new (malloc_or_exit(sizeof(sample_set), "train")) sample_set;
  auto* test = new (malloc_or_exit(sizeof(sample_set), "test")) sample_set;
  auto* settings = new (malloc_or_exit(sizeof(svm_settings), "param")) svm_settings;
  auto* lkm = new (malloc_or_exit(sizeof(lkm_param), "lkm_param")) lkm_param;
  kelmo_files files;
  const parse_result parsed = parse_kelmo_command_line(argc, argv, settings, lkm, &files);
  if (!parsed.ok()) {
    release_records(train, test, settings, lkm);
    return report_parse_failure(parsed, kelmo_usage_text);
  }
  if (lkm->silent) print_hook = print_nothing;

  const bool grid = lkm->k_grid_count > 0;
  const bool cross_validation = lkm->nfold >= 2 && !grid;
  read_dataset(files.train.c_str(), train);
  require_samples(train, "the training set");
  const parse_result folds = check_fold_count(lkm->nfold, train->count);
  if (!folds.ok()) {
    release_records(train, test, settings, lkm);
    return report_parse_failure(folds, kelmo_usage_text);
  }
  warn_if_one_class(*train);
  const bool testing = !cross_validation && !files.test.empty();
  if (testing) read_dataset(files.test.c_str(), test);

  if (grid) search_k(lkm, train);
  if (cross_validation)
    run_cross_validation(lkm, train);
  else if (testing)
    run_test_mode(lkm, train, test, files.output);

  release_records(train, test, settings, lkm);
  return checked_exit_status(0);
}
