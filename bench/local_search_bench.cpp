// How the searches of the local problems scale: the trainer's tree and its
// local problems (defaults: -R 1, K 1000, KP 500) over the generated 10-D
// two-class data of growing size, in this process and on one thread, with
// no SVM trained. For each size: tree time and distances, local-problem
// time, problems, distances per problem, and the growth of both per
// doubling; then the peak resident memory of the whole run.
//
// Usage: local_search_bench [n ...]   (default 250000 500000; the issue's
// sizes reach 2000000, which takes minutes)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_problem.h"
#include "covertree/cover_tree.h"
#include "covertree/tree_search.h"
#include "data/reader.h"
#include "data/svm_settings.h"
#include "local/local_problems.h"
#include "local/machine_model.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct figures {
  int n = 0;
  double tree_s = 0, local_s = 0;
  long long tree_dists = 0, local_dists = 0;
  int problems = 0;
  double per_problem() const { return problems ? static_cast<double>(local_dists) / problems : 0; }
};

figures measure(int n) {
  char dir_template[] = "/tmp/local_search_bench_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::string data = std::string(dir) + "/train.txt";
  bench::write_problem(data, n, 1000 + n);
  sample_set train;
  read_dataset(data.c_str(), &train);
  std::remove(data.c_str());
  rmdir(dir);

  svm_settings settings;
  figures f;
  f.n = n;
  {
    machine_model m(new cover_tree(&settings, 1, true));
    cover_tree& ct = *m.tree;
    auto start = clock_type::now();
    add_points(&ct, &train);
    f.tree_s = seconds_since(start);
    f.tree_dists = ct.dist_count;
    m.K = 1000;
    m.KP = 500;
    start = clock_type::now();
    tree_search search(ct, tree_search::seed::from_build);
    createLocalProbs(&m, search);
    f.local_s = seconds_since(start);
    f.local_dists = search.dist_count;
    f.problems = m.n_local_probs;
  }
  free_dataset(&train);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // The figures are one core's: without this the ordered loops of the
  // local problems would take every CPU.
  setenv("LKM_THREADS", "1", 1);
  std::vector<int> sizes;
  for (int a = 1; a < argc; ++a) sizes.push_back(std::atoi(argv[a]));
  if (sizes.empty()) sizes = {250000, 500000};

  std::printf("local problems, 10-D two-class data, -R 1 K 1000 KP 500, one thread\n");
  std::printf("%9s %9s %12s %9s %9s %14s %9s %9s\n", "n", "tree s", "tree dists", "local s", "problems",
              "dists/problem", "x local s", "x dists");
  figures last;
  for (int n : sizes) {
    const figures f = measure(n);
    std::printf("%9d %9.2f %12lld %9.2f %9d %14.0f", f.n, f.tree_s, f.tree_dists, f.local_s, f.problems,
                f.per_problem());
    if (last.n > 0)
      std::printf(" %9.2f %9.2f", f.local_s / last.local_s, f.per_problem() / last.per_problem());
    std::printf("\n");
    std::fflush(stdout);
    last = f;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory %.0f MB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
