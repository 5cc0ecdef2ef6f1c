// Kelmo -K 1 against a brute-force reference on uniform points: the whole
// Kelmo process (tree, then its nearest-node queries, by the leaf scan where
// the tree prunes poorly) and, in this process, a plain scalar scan of every
// training point for every query (the reference's time and its labels, which
// Kelmo's must equal up to ties of distance). Also the Kelmo run with one
// test point, whose time is the reading and the tree alone.
//
// Usage: kelmo_scan_bench [train [queries [dims]]]  (default 200000 20000 10,
// the shape of the scan's target; LKM_THREADS applies to Kelmo)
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

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int m = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int dims = argc > 3 ? std::atoi(argv[3]) : 10;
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

  const std::string kelmo = bench::bin_dir() + "Kelmo";
  const bench::run_stats tree_only =
      bench::run(kelmo, {"-K", "1", dir + "/train.txt", dir + "/one.txt", dir + "/one.out"});
  const bench::run_stats whole =
      bench::run(kelmo, {"-K", "1", dir + "/train.txt", dir + "/test.txt", dir + "/test.out"});
  const std::vector<double> labels = read_labels(dir + "/test.out");

  // The reference: squared distances, the first nearest point's label.
  const auto start = clock_type::now();
  int agree = 0;
  for (int q = 0; q < m; ++q) {
    const double* a = &test.x[static_cast<std::size_t>(q) * dims];
    double best = INFINITY;
    int label = 0;
    for (int i = 0; i < n; ++i) {
      const double* b = &train.x[static_cast<std::size_t>(i) * dims];
      double s = 0;
      for (int d = 0; d < dims; ++d) s += (a[d] - b[d]) * (a[d] - b[d]);
      if (s < best) {
        best = s;
        label = train.y[i];
      }
    }
    agree += q < static_cast<int>(labels.size()) && labels[q] == label;
  }
  const double reference_s = std::chrono::duration<double>(clock_type::now() - start).count();

  std::printf("Kelmo -K 1: %d training points, %d queries, %d uniform dimensions\n", n, m, dims);
  std::printf("Kelmo, reading and tree (one query)  %8.2f s  %7.0f MB\n", tree_only.seconds, tree_only.peak_kb / 1024.0);
  std::printf("Kelmo, whole run                     %8.2f s  %7.0f MB\n", whole.seconds, whole.peak_kb / 1024.0);
  std::printf("Kelmo queries (difference)           %8.2f s\n", whole.seconds - tree_only.seconds);
  std::printf("brute-force reference, queries       %8.2f s\n", reference_s);
  std::printf("labels equal to the reference        %d of %d\n", agree, m);
  const std::string cleanup = "rm -rf " + dir;
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return whole.status == 0 && tree_only.status == 0 ? 0 : 1;
}
