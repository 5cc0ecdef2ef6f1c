// Noise reduction on generated data: 20,000 points (by default) whose labels
// follow a curved boundary, 10 percent of them flipped. For the kNN-SVM
// method (one SVM per sample), the local-machine method (one SVM per local
// problem) and the kNN majority it prints the time, the samples removed, and
// how well the removal finds the noise: the share of flipped samples among
// the removed (precision) and of the flipped samples removed (recall).
//
// Usage: noise_bench [points [K_knn_svm [K_local [K_majority]]]]
// The default sizes (30, 500, 15) keep the whole run near half a minute;
// Ostrel's own default K of 1000 makes the kNN-SVM method train 20,000 SVMs
// of 1,000 points each. KP is K/2 and every other setting is Ostrel's.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/bench_problem.h"
#include "data/print.h"
#include "local/lkm_param.h"
#include "tools/noise/noise_reducer.h"

namespace {

using seconds = std::chrono::duration<double>;
using clock_type = std::chrono::steady_clock;

constexpr int features = 4;
constexpr double flip_rate = 0.10;

struct noisy_set : bench::generated_set {
  noisy_set(int n, unsigned seed) : bench::generated_set(n, seed, features, 2.5, flip_rate) {}
};

struct method_run {
  const char* name;
  int method;
  int K;
};

void run_method(const method_run& m, noisy_set& data) {
  svm_settings settings;  // RBF, C 100, gamma -0.5: the editing tools' defaults
  settings.cache_mb = 100;
  lkm_param lkm;
  lkm.param = &settings;
  lkm.K = m.K;
  lkm.KP = m.K / 2;
  lkm.relaxation = 3;
  lkm.score_all_inner = m.method;  // where Ostrel keeps its -T
  lkm.balance_threshold = 0;
  lkm.silent = true;

  const auto start = clock_type::now();
  std::vector<char> removed;
  {
    noise_reducer nr(&lkm, &data.set, "unused");
    if (m.method == EDIT_KNN_SVM)
      removed = knn_svm_flags(&nr);
    else if (m.method == EDIT_LOCAL_MACHINE)
      removed = local_machine_flags(&nr);
    else
      removed = knn_majority_flags(&nr, false);
  }
  const double time = seconds(clock_type::now() - start).count();

  int n_removed = 0, hits = 0, n_flipped = 0;
  for (std::size_t i = 0; i < removed.size(); ++i) {
    n_removed += removed[i];
    n_flipped += data.flipped[i];
    if (removed[i] && data.flipped[i]) ++hits;
  }
  std::printf("%-22s K %4d  %8.2f s  removed %6d  flipped among removed %5.1f%%  flipped found %5.1f%%\n",
              m.name, m.K, time, n_removed, n_removed ? 100.0 * hits / n_removed : 0.0,
              n_flipped ? 100.0 * hits / n_flipped : 0.0);
  std::fflush(stdout);
}

int arg_or(int argc, char** argv, int i, int fallback) {
  return argc > i ? std::atoi(argv[i]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = arg_or(argc, argv, 1, 20000);
  const method_run runs[] = {
      {"kNN-SVM (-T 0)", EDIT_KNN_SVM, arg_or(argc, argv, 2, 30)},
      {"local machine (-T 1)", EDIT_LOCAL_MACHINE, arg_or(argc, argv, 3, 500)},
      {"kNN majority (-T 2)", EDIT_KNN_MAJORITY, arg_or(argc, argv, 4, 15)},
  };
  print_hook = print_nothing;
  noisy_set data(n, 2026);
  int flipped = 0;
  for (char f : data.flipped) flipped += f;
  std::printf("%d points, %d features, %d labels flipped (%.1f%%)\n", n, features, flipped,
              100.0 * flipped / n);
  for (const method_run& m : runs) run_method(m, data);
  return 0;
}
