// KelmoSVM: classifies each testing point with an SVM trained on its k
// nearest training points.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/queries.h"
#include "covertree/thread_searches.h"
#include "data/ordered_tasks.h"
#include "data/output_file.h"
#include "data/perf_measures.h"
#include "data/print.h"
#include "data/reader.h"
#include "data/sample_set.h"
#include "data/svm_settings.h"
#include "data/task_output.h"
#include "data/threads.h"
#include "local/gamma.h"
#include "local/lkm_param.h"
#include "local/local_machine.h"
#include "svm/trained_svm.h"
#include "tools/common/class_warnings.h"
#include "tools/knnsvm/options.h"

namespace {

void free_neighbourhood(sample_set* p) {
  std::free(p->x);
  std::free(p->y);
  std::free(p);
}

// One testing point: its neighbourhood, an optional local gamma, one SVM.
// `settings` is the point's own copy.
double classify_point(const cover_tree& ct, tree_search& search, model_selector* selector,
                      svm_settings& settings, double initial_gamma, const lkm_param& lkm,
                      sparse_feature* x) {
  sample_set* neighbourhood = nearest_points(ct, search, x, lkm.K, 1);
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

}  // namespace

int main(int argc, char** argv) {
  thread_count();  // reads LKM_THREADS before anything is written
  svm_settings settings;
  lkm_param lkm;
  lkm.param = &settings;
  knnsvm_files files;
  const parse_result parsed = parse_knnsvm_options(argc, argv, settings, lkm, files);
  if (!parsed.ok()) return report_parse_failure(parsed, knnsvm_usage_text);
  if (lkm.silent) print_hook = print_nothing;

  sample_set train, test;
  read_dataset(files.train.c_str(), &train);
  read_dataset(files.test.c_str(), &test);
  if (train.count == 0) {
    // Every testing point needs at least one neighbour to train on.
    std::fprintf(stderr, "The training dataset %s holds no samples.\n", files.train.c_str());
    free_dataset(&train);
    free_dataset(&test);
    return 1;
  }
  warn_if_one_class(train);

  auto* ct = new cover_tree(&settings, lkm.relaxation, lkm.silent);
  add_points(ct, &train);

  std::vector<double> predicted(test.count);
  const double initial_gamma = settings.gamma;
  {
    // One SVM per testing point, each on its own thread's search state and
    // buffer and its own settings copy. Nothing draws: KelmoSVM has no
    // probability estimates.
    thread_searches searches(*ct, test.count);
    per_thread<model_selector> selectors(test.count);
    run_ordered_blocks(test.count, 1, [&](int i) {
      model_selector& selector = selectors.get([] { return std::make_unique<model_selector>(0); });
      svm_settings point_settings = settings;
      if (!lkm.silent) out_printf("Testing the %d-th point:\t", i);
      predicted[i] =
          classify_point(*ct, searches.here(), &selector, point_settings, initial_gamma, lkm, test.x[i]);
      if (!lkm.silent) out_printf("\n");
    });
  }
  delete ct;

  perf_measures report(test.y, test.count);
  report.evaluate_predictions(predicted.data(), ACCURACY, true);
  write_labels(files, predicted);

  free_dataset(&train);
  free_dataset(&test);
  return checked_exit_status(0);
}
