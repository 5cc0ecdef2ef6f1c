// Cost of the kNN-SVM classifier: one neighbourhood query and one small SVM
// per testing point, on generated two-class data with 10 features.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/bench_problem.h"
#include "covertree/cover_tree.h"
#include "covertree/queries.h"
#include "data/print.h"
#include "local/gamma.h"
#include "local/local_machine.h"
#include "svm/trained_svm.h"

namespace {

using seconds = std::chrono::duration<double>;
using clock_type = std::chrono::steady_clock;

constexpr int features = 10;

// Dense points in [-1, 1]^10 whose label follows a curved boundary, with 5%
// of the labels flipped.
struct generated_set : bench::generated_set {
  generated_set(int n, unsigned seed) : bench::generated_set(n, seed, features, 3, 0.05) {}
};

// The first four figures are seconds, summed over the whole run; accuracy, mean_size and dists are
// averages per testing point, filled in after the loop.
struct run_figures {
  double build = 0, query = 0, train = 0, total = 0, accuracy = 0, mean_size = 0, dists = 0;
};

run_figures run(const generated_set& train_set, generated_set& test_set, int k) {
  run_figures fig;
  const auto start = clock_type::now();
  svm_settings settings;
  settings.kernel_type = RBF;
  settings.gamma = -0.5;
  settings.C = 100;
  settings.cache_mb = 100;
  // The loop overwrites settings.gamma for every testing point, so the starting value is kept
  // here; otherwise each estimate would start from the previous point's result.
  const double initial_gamma = settings.gamma;

  cover_tree ct(&settings, 1, true);
  add_points(&ct, &train_set.set);
  fig.build = seconds(clock_type::now() - start).count();

  model_selector selector(0);
  tree_search search(ct);
  // Subtracting this count later leaves only the distances of the queries themselves in dists.
  const int64_t dists_before = search.dist_count;
  int correct = 0;
  long points_used = 0;
  for (int i = 0; i < test_set.set.count; ++i) {
    const auto t0 = clock_type::now();
    sample_set* neighbourhood = nearest_points(ct, search, test_set.pointers[i], k, 1);
    const auto t1 = clock_type::now();
    // The starting gamma goes in with its sign flipped, so -0.5 is passed as 0.5. train_svm then
    // reads the result through settings.
    settings.gamma = estimate_gamma(&selector, neighbourhood, -initial_gamma);
    trained_svm* model = train_svm(neighbourhood, &settings);
    const double label = predict_label(model, test_set.pointers[i]);
    const auto t2 = clock_type::now();
    fig.query += seconds(t1 - t0).count();
    // The train figure covers the gamma estimate and the prediction as well as the training.
    fig.train += seconds(t2 - t1).count();
    correct += label == test_set.labels[i];
    points_used += neighbourhood->count;
    free_trained_svm(model);
    // The two arrays are released before the struct, since their pointers are read from it.
    std::free(neighbourhood->x);
    std::free(neighbourhood->y);
    std::free(neighbourhood);
  }
  // Total also takes in the build and the freeing, so it exceeds the sum of the other times.
  fig.total = seconds(clock_type::now() - start).count();
  fig.dists = static_cast<double>(search.dist_count - dists_before) / test_set.set.count;
  fig.accuracy = static_cast<double>(correct) / test_set.set.count;
  fig.mean_size = static_cast<double>(points_used) / test_set.set.count;
  return fig;
}

}  // namespace

int main() {
  print_hook = print_nothing;
  const int train_n = 20000, test_n = 2000;
  std::printf("KelmoSVM core: %d training points, %d testing points, %d features\n", train_n, test_n,
              features);
  std::printf("%6s %10s %14s %14s %12s %10s %10s %12s\n", "k", "build s", "query ms/pt", "train ms/pt",
              "total s", "mean size", "accuracy", "dists/query");
  for (int k : {50, 200}) {
    // Both sets are built anew with the same seeds for each k, so the rows differ only in k.
    const generated_set train_set(train_n, 11);
    generated_set test_set(test_n, 12);
    const run_figures fig = run(train_set, test_set, k);
    // Summed seconds become milliseconds per point: 3 s over 2000 points prints as 1.5.
    std::printf("%6d %10.3f %14.4f %14.4f %12.3f %10.1f %10.4f %12.0f\n", k, fig.build,
                1000 * fig.query / test_n, 1000 * fig.train / test_n, fig.total, fig.mean_size,
                fig.accuracy, fig.dists);
  }
  return 0;
}
