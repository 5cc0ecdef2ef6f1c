// Kelmo -K 1 and -K k against a brute-force reference on uniform points:
// the whole Kelmo process (tree, then its queries, by the scan of the
// leaves where the tree prunes poorly) on one thread and on six, and, in
// this process, a plain scalar scan of every training point for every query
// (one thread; its time and its labels, which Kelmo's must equal up to ties
// of distance). Also the Kelmo run with one test point, whose time is the
// reading and the tree alone. With LKM_BALL_TREE naming
// bench/ball_tree_reference.py, scikit-learn's ball tree on the same files,
// whole processes with n_jobs 1 and 6, and how many of its labels equal
// Kelmo's.
//
// Usage: kelmo_scan_bench [train [queries [dims [k]]]]  (default 200000 20000 10 5,
// the shape of the scan's target; k odd, so that two classes never tie a vote)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_problem.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct points {
  int dims = 0;
  std::vector<double> x;  // row-major
  std::vector<int> y;
};

points uniform(int n, int dims, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  points p;
  p.dims = dims;
  p.x.resize(static_cast<std::size_t>(n) * dims);
  p.y.resize(n);
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int d = 0; d < dims; ++d) {
      // Five decimals, as written below: the reference reads what Kelmo reads.
      const double v = std::round(u(gen) * 1e5) / 1e5;
      p.x[static_cast<std::size_t>(i) * dims + d] = v;
      s += std::sin(3 * v) * (d % 2 ? 1 : -1);
    }
    p.y[i] = s > 0 ? 1 : -1;
  }
  return p;
}

void write(const points& p, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  const int n = static_cast<int>(p.y.size());
  for (int i = 0; i < n; ++i) {
    std::fprintf(f, "%+d", p.y[i]);
    for (int d = 0; d < p.dims; ++d) std::fprintf(f, " %d:%.5f", d + 1, p.x[static_cast<std::size_t>(i) * p.dims + d]);
    std::fputc('\n', f);
  }
  std::fclose(f);
}

std::vector<double> read_labels(const std::string& path) {
  std::ifstream in(path);
  std::vector<double> v;
  for (double x; in >> x;) v.push_back(x);
  return v;
}

// The labels of a vote over the nearest first: the most frequent, a tie to
// the label met first (Kelmo's rule).
int vote(const std::vector<std::pair<double, int>>& nearest, int k) {
  int positive = 0, first = nearest[0].second;
  for (int j = 0; j < k; ++j) positive += nearest[j].second == 1;
  const int negative = k - positive;
  if (positive == negative) return first;
  return positive > negative ? 1 : -1;
}

int equal_labels(const std::vector<double>& a, const std::vector<int>& b) {
  int same = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) same += a[i] == b[i];
  return same;
}

int equal_labels(const std::vector<double>& a, const std::vector<double>& b) {
  int same = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) same += a[i] == b[i];
  return same;
}

bench::run_stats run_on_threads(const std::string& program, const std::vector<std::string>& args,
                                int threads) {
  setenv("LKM_THREADS", std::to_string(threads).c_str(), 1);
  const bench::run_stats s = bench::run(program, args);
  unsetenv("LKM_THREADS");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int m = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int dims = argc > 3 ? std::atoi(argv[3]) : 10;
  const int k = argc > 4 ? std::atoi(argv[4]) : 5;
  char dir_template[] = "/tmp/kelmo_scan_bench_XXXXXX";
  const char* made = mkdtemp(dir_template);
  if (made == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = made;
  const points train = uniform(n, dims, 1), test = uniform(m, dims, 2);
  write(train, dir + "/train.txt");
  write(test, dir + "/test.txt");
  {
    std::ofstream one(dir + "/one.txt");
    std::ifstream all(dir + "/test.txt");
    std::string line;
    std::getline(all, line);
    one << line << '\n';
  }

  // The reference: squared distances, the k nearest by insertion.
  const auto start = clock_type::now();
  std::vector<int> reference_1(m), reference_k(m);
  std::vector<std::pair<double, int>> nearest;
  for (int q = 0; q < m; ++q) {
    const double* a = &test.x[static_cast<std::size_t>(q) * dims];
    nearest.assign(k, {INFINITY, 0});
    for (int i = 0; i < n; ++i) {
      const double* b = &train.x[static_cast<std::size_t>(i) * dims];
      double s = 0;
      for (int d = 0; d < dims; ++d) s += (a[d] - b[d]) * (a[d] - b[d]);
      if (!(s < nearest[k - 1].first)) continue;
      int j = k - 1;
      for (; j > 0 && s < nearest[j - 1].first; --j) nearest[j] = nearest[j - 1];
      nearest[j] = {s, train.y[i]};
    }
    reference_1[q] = nearest[0].second;
    reference_k[q] = vote(nearest, k);
  }
  const double reference_s = std::chrono::duration<double>(clock_type::now() - start).count();

  std::printf("Kelmo: %d training points, %d queries, %d uniform dimensions; times in wall seconds\n", n, m,
              dims);
  std::printf("brute-force reference, queries (one thread, scalar)   %8.2f s\n", reference_s);
  const std::string kelmo = bench::bin_dir() + "Kelmo";
  const char* ball_tree = std::getenv("LKM_BALL_TREE");
  bool ok = true;
  for (const int K : {1, k}) {
    const std::string ks = std::to_string(K);
    const std::vector<int>& reference = K == 1 ? reference_1 : reference_k;
    for (const int threads : {1, 6}) {
      const bench::run_stats tree_only =
          run_on_threads(kelmo, {"-K", ks, dir + "/train.txt", dir + "/one.txt", dir + "/one.out"}, threads);
      const bench::run_stats whole =
          run_on_threads(kelmo, {"-K", ks, dir + "/train.txt", dir + "/test.txt", dir + "/test.out"}, threads);
      ok = ok && whole.status == 0 && tree_only.status == 0;
      const std::vector<double> labels = read_labels(dir + "/test.out");
      std::printf("-K %-3d %d thread(s): Kelmo whole %7.2f s (%5.0f MB), reading and tree %7.2f s, queries %7.2f s;"
                  " labels equal to the reference %d of %d\n",
                  K, threads, whole.seconds, whole.peak_kb / 1024.0, tree_only.seconds,
                  whole.seconds - tree_only.seconds, equal_labels(labels, reference), m);
      if (ball_tree == nullptr) continue;
      const bench::run_stats ball = bench::run(
          "/usr/bin/python3",
          {ball_tree, dir + "/train.txt", dir + "/test.txt", dir + "/ball.out", ks, std::to_string(threads)});
      ok = ok && ball.status == 0;
      std::printf("-K %-3d ball tree n_jobs=%d: whole %7.2f s (%5.0f MB), Kelmo / ball tree %.2f;"
                  " labels equal to Kelmo's %d of %d\n",
                  K, threads, ball.seconds, ball.peak_kb / 1024.0, whole.seconds / ball.seconds,
                  equal_labels(labels, read_labels(dir + "/ball.out")), m);
    }
  }
  const std::string cleanup = "rm -rf " + dir;
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return ok ? 0 : 1;
}
