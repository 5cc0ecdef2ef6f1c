// Training speed of C-SVC with the rbf kernel on generated two-class data
// (10 dense features, a non-linear boundary, 5% flipped labels), with and
// without shrinking. Each configuration runs in its own child process so
// that its peak memory is its own.
//
// Usage: svm_bench [size ...]   (default sizes 5000 10000 20000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "data/print.h"
#include "data/sample_set.h"
#include "svm/engine_counters.h"
#include "svm/trained_svm.h"

namespace {

constexpr int kFeatures = 10;

// The set holds plain pointers into the three vectors beside it, so it is usable only while this
// object lives and those vectors are not resized.
struct generated_set {
  std::vector<sparse_feature> elements;
  std::vector<double> labels;
  std::vector<sparse_feature*> vectors;
  sample_set set;
};

void generate(generated_set& g, int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::uniform_real_distribution<double> coin(0, 1);
  // Full room up front keeps the element addresses stable. Each sample takes 11 slots: ten
  // features and an end marker.
  g.elements.resize(static_cast<size_t>(n) * (kFeatures + 1));
  for (int i = 0; i < n; ++i) {
    sparse_feature* v = &g.elements[static_cast<size_t>(i) * (kFeatures + 1)];
    double x[kFeatures];
    for (int f = 0; f < kFeatures; ++f) {
      x[f] = u(gen);
      v[f] = {f + 1, x[f]};
    }
    // An index of zero or below ends the vector, and its negation carries the sample's number.
    v[kFeatures] = {-i, 0};
    // Only the first five features decide the label; the other five are noise the kernel still has
    // to process.
    double score = std::sin(3 * x[0]) + x[1] * x[2] + 0.5 * x[3] * x[3] - 0.3 * x[4] - 0.2;
    double label = score > 0 ? 1 : -1;
    // The coin is drawn for every sample, flipped or not, so each uses the same sequence of draws
    // and a smaller set is a prefix of a larger one.
    if (coin(gen) < 0.05) label = -label;
    g.labels.push_back(label);
  }
  for (int i = 0; i < n; ++i) g.vectors.push_back(&g.elements[static_cast<size_t>(i) * (kFeatures + 1)]);
  g.set.count = n;
  g.set.y = g.labels.data();
  g.set.x = g.vectors.data();
}

void run_one(int n, int shrinking) {
  generated_set data;
  // The constant seed gives the shrinking and non-shrinking runs of one size identical data.
  generate(data, n, 2024);
  svm_settings s;
  s.svm_type = C_SVC;
  s.kernel_type = RBF;
  s.gamma = 0.5;
  s.C = 10;
  s.cache_mb = 200;
  s.shrinking = shrinking;
  print_hook = print_nothing;
  // Zeroed right before training so that the printed steps and kernel evaluations belong to this
  // run alone.
  svm_counters = engine_counters();

  auto start = std::chrono::steady_clock::now();
  trained_svm* model = train_svm(&data.set, &s);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  rusage usage;
  // The peak covers the whole child process, generated data included.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%6d  %-9s  %8.2f s  %10llu steps  %14llu kernel evaluations  %6d SV  %7.1f MB peak\n", n,
              shrinking ? "shrink" : "no-shrink", seconds, static_cast<unsigned long long>(svm_counters.solver_steps),
              static_cast<unsigned long long>(svm_counters.kernel_evaluations), model->total_sv,
              usage.ru_maxrss / 1024.0);
  std::fflush(stdout);
  free_trained_svm(model);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int a = 1; a < argc; ++a) sizes.push_back(std::atoi(argv[a]));
  if (sizes.empty()) sizes = {5000, 10000, 20000};
  std::printf("C-SVC, rbf gamma 0.5, C 10, cache 200 MB, %d dense features\n", kFeatures);
  // Without this flush, a header still in the buffer would be copied into each child by fork and
  // printed again when that child exits.
  std::fflush(stdout);
  for (int n : sizes) {
    for (int shrinking : {1, 0}) {
      pid_t child = fork();
      if (child == 0) {
        run_one(n, shrinking);
        // Exiting here keeps the child from carrying on with the loops and forking runs of its
        // own.
        std::exit(0);
      }
      int status = 0;
      // Waiting before the next fork runs the configurations one at a time, so they do not compete
      // for processor or memory.
      waitpid(child, &status, 0);
      // A child ended by a signal, for instance when memory runs out, counts as failed just like a
      // non-zero exit, and the remaining sizes are skipped.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "run of %d points failed\n", n);
        return 1;
      }
    }
  }
  return 0;
}
