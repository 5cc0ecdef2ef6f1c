#pragma once
// The generated two-class problem of the local-training benchmarks, and
// running a program of the suite as a child with its wall time and peak
// memory. Shared so that every benchmark measures on the same data.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/sample_set.h"

namespace bench {

// An in-memory problem of the same kind: n dense points in [-1, 1]^d whose
// label is the sign of sum_f +-sin(frequency * x_f), with each label flipped
// at `flip_rate` (`flipped` records which). The set views the owned vectors.
struct generated_set {
  std::vector<std::vector<sparse_feature>> vectors;
  std::vector<sparse_feature*> pointers;
  std::vector<double> labels;
  std::vector<char> flipped;
  sample_set set;

  generated_set(int n, unsigned seed, int dimensions, double frequency, double flip_rate)
      : vectors(n), pointers(n), labels(n), flipped(n) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> coord(-1, 1);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < n; ++i) {
      double s = 0;
      for (int f = 1; f <= dimensions; ++f) {
        const double v = coord(gen);
        vectors[i].push_back({f, v});
        s += std::sin(frequency * v) * (f % 2 ? 1 : -1);
      }
      vectors[i].push_back({-i, 0.0});
      pointers[i] = vectors[i].data();
      flipped[i] = unit(gen) < flip_rate;
      labels[i] = (s > 0) != static_cast<bool>(flipped[i]) ? 1 : -1;
    }
    set.count = n;
    set.x = pointers.data();
    set.y = labels.data();
  }
  generated_set(const generated_set&) = delete;
  generated_set& operator=(const generated_set&) = delete;
};

constexpr int features = 10;
constexpr int test_size = 5000;
constexpr double label_noise = 0.05;

// Points in [-1, 1]^10 labelled by a curved boundary, with 5% of the labels
// flipped; one seed per file so the test set is the same for every size.
inline std::vector<double> write_problem(const std::string& path, int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> coord(-1, 1);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<double> labels(n);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  double x[features];
  for (int i = 0; i < n; ++i) {
    for (double& v : x) v = coord(gen);
    const double score = std::sin(3 * x[0]) * std::cos(2 * x[1]) + x[2] * x[3] -
                         0.6 * x[4] * x[4] + 0.3 * (x[5] + x[6] - x[7]) + 0.2 * x[8] * x[9] + 0.1;
    double y = score > 0 ? 1 : -1;
    if (unit(gen) < label_noise) y = -y;
    labels[i] = y;
    std::fprintf(f, "%+d", static_cast<int>(y));
    for (int k = 0; k < features; ++k) std::fprintf(f, " %d:%.5f", k + 1, x[k]);
    std::fputc('\n', f);
  }
  std::fclose(f);
  return labels;
}

// Points near a curved 3-dimensional surface in 20 dimensions: a smooth map
// of (a, b, c) drawn in [-1, 1]^3, a little noise in every coordinate, and a
// curved boundary in (a, b, c), with 5% of the labels flipped. Low intrinsic
// dimension, which is what real data looks like to a cover tree.
constexpr int surface_features = 20;

inline std::vector<double> write_surface_problem(const std::string& path, int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> coord(-1, 1);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> noise(0, 0.01);
  std::vector<double> labels(n);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  for (int i = 0; i < n; ++i) {
    const double a = coord(gen), b = coord(gen), c = coord(gen);
    const double score = std::sin(2.5 * a) * std::cos(2 * b) + 0.5 * c * c + 0.3 * a * b - 0.2;
    double y = score > 0 ? 1 : -1;
    if (unit(gen) < label_noise) y = -y;
    labels[i] = y;
    std::fprintf(f, "%+d", static_cast<int>(y));
    for (int k = 0; k < surface_features; ++k) {
      // The same frequencies and phases in every file: one surface.
      const double fa = 0.5 + 0.13 * k, fb = 1.7 - 0.07 * k, fc = 0.3 + 0.05 * (k % 7);
      std::fprintf(f, " %d:%.5f", k + 1, 0.5 * std::sin(fa * a + fb * b + fc * c + 0.4 * k) + noise(gen));
    }
    std::fputc('\n', f);
  }
  std::fclose(f);
  return labels;
}

struct run_stats {
  double seconds = 0;
  long peak_kb = 0;
  int status = -1;
};

// Runs a program with its standard output sent to `out_path` (discarded by
// default); wall time and the child's peak resident memory.
inline run_stats run(const std::string& program, const std::vector<std::string>& args,
                     const std::string& out_path = "/dev/null") {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);  // the child must not repeat buffered output
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(out_path.c_str(), "w", stdout)) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run_stats s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.peak_kb = usage.ru_maxrss;
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

inline double accuracy(const std::string& predictions, const std::vector<double>& labels) {
  std::ifstream in(predictions);
  int right = 0, n = 0;
  for (double v; n < static_cast<int>(labels.size()) && in >> v; ++n) right += v == labels[n];
  return n ? 100.0 * right / labels.size() : 0;
}

// The whole content of a file ("" when it cannot be read), for comparing
// the outputs of runs byte for byte.
inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bin folder next to the running benchmark's folder.
inline std::string bin_dir() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, n) : std::string("./bench");
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../bin/";
}

}  // namespace bench
