// KelmoSVM: classifies each testing point with an SVM trained on its k
// nearest training points.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/leaf_scan.h"
#include "covertree/queries.h"
#include "covertree/thread_searches.h"
#include "data/folds.h"
#include "data/ordered_tasks.h"
#include "data/output_file.h"
#include "data/perf_measures.h"
#include "data/print.h"
#include "data/processes.h"
#include "data/reader.h"
#include "data/sample_set.h"
#include "data/svm_settings.h"
#include "data/task_output.h"
#include "data/threads.h"
#include "local/gamma.h"
#include "local/grid_search.h"
#include "local/lkm_param.h"
#include "local/local_machine.h"
#include "svm/trained_svm.h"
#include "tools/common/class_warnings.h"
#include "tools/knnsvm/cross_validation.h"
#include "tools/knnsvm/options.h"

namespace {

void free_neighbourhood(sample_set* p) {
  std::free(p->x);
  std::free(p->y);
  std::free(p);
}

// One testing point: its neighbourhood, an optional local gamma, one SVM.
// `settings` is the point's own copy.
// `leaves`: x's nearest leaves as a scan ranked them (found of them; -1
// without), used where they decide the neighbourhood.
double classify_point(const cover_tree& ct, tree_search& search, model_selector* selector,
                      svm_settings& settings, double initial_gamma, const lkm_param& lkm,
                      sparse_feature* x, const std::vector<scanned_leaf>& leaves, int found) {
  sample_set* neighbourhood =
      found >= 0 ? nearest_points_of_leaves(ct, x, lkm.K, 1, leaves.data(), found) : nullptr;
  if (neighbourhood == nullptr) neighbourhood = nearest_points(ct, search, x, lkm.K, 1);
  if (initial_gamma <= 0 && settings.kernel_type == RBF) {
    const double q = -initial_gamma;
    settings.gamma = estimate_gamma(selector, neighbourhood, q);
    if (!lkm.silent) out_printf("est gamma [%g --> %g]\t", q, settings.gamma);
  }
  trained_svm* model = train_svm(neighbourhood, &settings);
  const double label = predict_label(model, x);
  free_trained_svm(model);
  free_neighbourhood(neighbourhood);
  return label;
}

void write_labels(const knnsvm_files& files, const std::vector<double>& predicted) {
  output_file out(files.output);
  if (!out.is_open()) {
    std::fprintf(stderr, "can't open output label file %s\n", files.output.c_str());
    std::exit(1);
  }
  for (double label : predicted) std::fprintf(out.stream(), "%g\n", label);
  if (!out.commit()) {
    std::fprintf(stderr, "can't write output label file %s\n", files.output.c_str());
    std::exit(1);
  }
}

void print_fold_banner(const char* format, int f) { std::printf(format, f); }

// -v n without a grid: the report of Kelmo -v, fold by fold, then over the
// whole training set.
void report_cross_validation(const sample_set& train, const fold_split& folds,
                             const std::vector<double>& predicted) {
  const int nfold = static_cast<int>(folds.fold_start.size()) - 1;
  for (int f = 0; f < nfold; ++f) {
    print_fold_banner("\n\n====== Fold %d ======================================================================\n", f);
    std::vector<double> labels, values;
    for (int j = folds.fold_start[f]; j < folds.fold_start[f + 1]; ++j) {
      labels.push_back(train.y[folds.perm[j]]);
      values.push_back(predicted[folds.perm[j]]);
    }
    perf_measures(labels.data(), static_cast<int>(labels.size()))
        .evaluate_predictions(values.data(), ACCURACY, true);
    print_fold_banner("====== END Fold %d ==================================================================\n", f);
  }
  perf_measures(train.y, train.count).evaluate_predictions(predicted.data(), ACCURACY, true);
}

// Cross-validates the cells of lkm's grids (or the one setting of the run)
// on the training set. A grid search prints its table and leaves the best
// cell's C, gamma and K in the run's records; cross-validation alone prints
// its report.
void cross_validate(const sample_set& train, svm_settings& settings, lkm_param& lkm) {
  const bool grid = knnsvm_grid_search(lkm);
  std::vector<grid_cell> cells;
  if (grid)
    cells = cells_of_grids(lkm);
  else
    cells = {{settings.C, settings.gamma, lkm.K, 1}};
  const fold_split folds = stratified_folds(train, lkm.nfold);
  const std::vector<std::vector<double>> predicted =
      knnsvm_cross_validation(&train, settings, lkm, cells, folds);
  if (!grid) {
    report_cross_validation(train, folds, predicted[0]);
    return;
  }
  grid_search_result result;
  result.cells = cells;
  perf_measures measures(train.y, train.count);
  for (const std::vector<double>& p : predicted)
    result.scores.push_back(measures.evaluate_predictions(p.data(), ACCURACY, false));
  result.best = choose_grid_cell(result.cells, result.scores);
  print_grid_search(result, lkm.nfold, ACCURACY, "KNN-SVM GRID SEARCH", false);
  settings.C = cells[result.best].C;
  settings.gamma = cells[result.best].gamma;
  lkm.K = cells[result.best].K;
}

void free_grids(lkm_param& lkm) {
  std::free(lkm.k_grid);
  std::free(lkm.c_grid);
  std::free(lkm.g_grid);
}

}  // namespace

int main(int argc, char** argv) {
  start_processes();  // an MPI job's rank, LKM_THREADS: before anything is written
  svm_settings settings;
  lkm_param lkm;
  lkm.param = &settings;
  knnsvm_files files;
  const parse_result parsed = parse_knnsvm_options(argc, argv, settings, lkm, files);
  if (!parsed.ok()) {
    free_grids(lkm);
    return report_parse_failure(parsed, knnsvm_usage_text);
  }
  if (lkm.silent) print_hook = print_nothing;

  sample_set train, test;
  read_dataset(files.train.c_str(), &train);
  if (!files.test.empty()) read_dataset(files.test.c_str(), &test);
  if (train.count == 0) {
    // Every testing point needs at least one neighbour to train on.
    std::fprintf(stderr, "The training dataset %s holds no samples.\n", files.train.c_str());
    free_dataset(&train);
    free_dataset(&test);
    free_grids(lkm);
    return 1;
  }
  warn_if_one_class(train);
  if (lkm.nfold >= 2) {
    const parse_result folds = check_fold_count(lkm.nfold, train.count);
    if (!folds.ok()) {
      free_dataset(&train);
      free_dataset(&test);
      free_grids(lkm);
      return report_parse_failure(folds, knnsvm_usage_text);
    }
    cross_validate(train, settings, lkm);
    if (files.test.empty()) {
      free_dataset(&train);
      free_grids(lkm);
      return checked_exit_status(0);
    }
  }

  auto* ct = new cover_tree(&settings, lkm.relaxation, lkm.silent);
  add_points(ct, &train);

  std::vector<double> predicted(test.count);
  const double initial_gamma = settings.gamma;
  {
    // One SVM per testing point, each on its own thread's search state and
    // buffer and its own settings copy. Nothing draws: KelmoSVM has no
    // probability estimates.
    // Neighbourhoods by a scan of the tree's leaves where it is faster.
    std::unique_ptr<k_nearest_scan> scan;
    {
      tree_search probe(*ct);
      scan = std::make_unique<k_nearest_scan>(*ct, probe, test.x, test.count, neighbourhood_scan_k(*ct, lkm.K, 1));
    }
    k_nearest_batches scanned(*scan, test.count);
    thread_searches searches(*ct, test.count);
    per_thread<model_selector> selectors(test.count);
    run_ordered_blocks(test.count, 1, [&](int i) {
      model_selector& selector = selectors.get([] { return std::make_unique<model_selector>(0); });
      svm_settings point_settings = settings;
      if (!lkm.silent) out_printf("Testing the %d-th point:\t", i);
      int found = -1;
      const std::vector<scanned_leaf> leaves = scanned.take(i, &found);
      predicted[i] = classify_point(*ct, searches.here(), &selector, point_settings, initial_gamma, lkm,
                                    test.x[i], leaves, found);
      if (!lkm.silent) out_printf("\n");
    }, predicted.data());
  }
  delete ct;

  perf_measures report(test.y, test.count);
  report.evaluate_predictions(predicted.data(), ACCURACY, true);
  write_labels(files, predicted);

  free_dataset(&train);
  free_dataset(&test);
  free_grids(lkm);
  return checked_exit_status(0);
}
