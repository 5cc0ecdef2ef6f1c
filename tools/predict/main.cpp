// Tovu-SVM-predict: applies a model file of Tovu-SVM-train to a testing
// dataset, writes one predicted value per point and prints the report.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/label_vote.h"
#include "covertree/queries.h"
#include "covertree/leaf_scan.h"
#include "covertree/thread_searches.h"
#include "data/alloc.h"
#include "data/ordered_tasks.h"
#include "data/output_file.h"
#include "data/perf_measures.h"
#include "data/print.h"
#include "data/processes.h"
#include "data/reader.h"
#include "data/task_output.h"
#include "data/threads.h"
#include "local/local_predict.h"
#include "local/machine_model.h"
#include "local/model_file.h"
#include "svm/trained_svm.h"
#include "tools/predict/options.h"

namespace {

machine_model* load_model(const predict_options& o) {
  // The tree is always quiet; settings and relaxation come from the file.
  auto* m = new machine_model(new cover_tree(nullptr, -1, true), o.strategy);
  if (!read_model_file(m, o.model_name.c_str())) {
    std::fprintf(stderr, "can't open model file %s\n", o.model_name.c_str());
    std::exit(1);
  }
  return m;
}

// Test points per parallel task: enough to outweigh a task's bookkeeping.
constexpr int points_per_task = 64;

// The progress line of test point i of n: every n/1000-th point reports,
// and below 1000 points every n/10-th, so that a run shows how far it is.
void report_progress(int i, int n) {
  const int step = n >= 1000 ? n / 1000 : std::max(1, n / 10);
  if (i % step == 0) out_printf("%d point tested [%.1f%%]\n", i, 100.0 * i / n);
}

// Strategy 2: the local models of the k nearest centres vote, nearest first.
// Fewer centres than k: all of them vote.
void predict_by_center_vote(const machine_model* m, const sample_set* test, int k, double* res) {
  // No more can vote than there are centres: limit k before sizing by it.
  k = std::min(k, m->points()->count);
  const int n = test->count;
  thread_searches searches(*m->tree, n);
  run_ordered_blocks(n, points_per_task, [&](int i) {
    std::vector<double> labels(k);
    res[i] = center_vote_label(m, searches.here(), test->x[i], k, labels.data());
    report_progress(i, n);  // silent or not
  }, res);
}

// Strategies 0 and 1: the local model of the nearest stored point (or centre).
// A point costs one search here, so only 1000 test points and more report,
// and not when silent.
void predict_by_nearest(const machine_model* m, const sample_set* test, bool probability, bool silent,
                        double* res) {
  const int n = test->count;
  const bool progress = !silent && n >= 1000;
  tree_search probe(*m->tree);
  const std::vector<const ct_node*> scanned = nearest_nodes_by_scan(*m->tree, probe, test->x, n);
  thread_searches searches(*m->tree, n);
  run_ordered_blocks(n, points_per_task, [&](int i) {
    if (progress) report_progress(i, n);
    // A scanned point searches nothing: no state (a cache of the whole tree)
    // is made for a thread that only meets such points. The probe's state
    // stands in, unused.
    tree_search& q = scanned[i] != nullptr ? probe : searches.here();
    sparse_feature* x = test->x[i];
    res[i] = probability ? positive_probability(m, q, x, scanned[i])
                         : predict_label(model_for_point(m, q, x, scanned[i]), x);
  }, res);
}

void write_predictions(const char* name, const double* res, int n) {
  output_file out(name);
  if (!out.is_open()) {
    std::fprintf(stderr, "can't create output label file %s\n", name);
    std::exit(1);
  }
  for (int i = 0; i < n; ++i) std::fprintf(out.stream(), "%.6f\n", res[i]);
  if (!out.commit()) {
    std::fprintf(stderr, "can't write output label file %s\n", name);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  start_processes();  // an MPI job's rank, LKM_THREADS: before anything is written
  auto* test = static_cast<sample_set*>(malloc_or_exit(sizeof(sample_set), "test"));
  *test = sample_set{};
  predict_options o;
  const parse_result parsed = parse_predict_options(argc, argv, &o);
  if (!parsed.ok()) {
    std::free(test);
    return report_parse_failure(parsed, predict_usage_text);
  }
  if (o.silent) print_hook = print_nothing;
  read_dataset(o.test_name.c_str(), test);

  machine_model* model = load_model(o);

  // Probabilities asked of models that have none would all read 0, and a
  // lift computed from them would mean nothing: say so, and go on.
  if (o.probability == 1 && o.strategy != KNN_CENTERS && lacks_probabilities(model))
    std::fprintf(stderr, "warning: model file %s holds no probability information (train it with -b 1): "
                 "its probabilities are 0\n", o.model_name.c_str());

  auto* res = alloc_array<double>(test->count, "res");
  if (o.strategy == KNN_CENTERS)
    predict_by_center_vote(model, test, o.k, res);
  else
    predict_by_nearest(model, test, o.probability == 1, o.silent, res);

  write_predictions(o.output_name.c_str(), res, test->count);
  perf_measures(test->y, test->count).print_report(res, o.measure);

  std::free(res);
  svm_settings* settings = model->tree->param;  // allocated by the model reader
  delete model;
  std::free(settings);
  free_dataset(test);
  std::free(test);
  return checked_exit_status(0);
}
