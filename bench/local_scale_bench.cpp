// How local models scale: Tovu-SVM-train with its defaults on generated
// two-class data of growing size, against one global SVM of the same engine
// (one local problem holding every point), measured side by side.
//
// Usage: local_scale_bench [max_local_size [max_global_size]]
// (defaults 200000 and 50000). The programs are run from the bin folder
// next to this benchmark's folder; each run's peak memory is the child's.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_problem.h"

namespace {

using bench::accuracy;
using bench::bin_dir;
using bench::features;
using bench::label_noise;
using bench::run;
using bench::run_stats;
using bench::test_size;
using bench::write_problem;

long file_size(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

struct row {
  const char* kind;
  int n;
  run_stats train;
  double predict_us = 0;
  long model_bytes = 0;
  double acc = 0;
};

row measure(const char* kind, int n, const std::vector<std::string>& options, const std::string& work,
            const std::string& test_file, const std::string& one_point_file,
            const std::vector<double>& test_labels) {
  const std::string bin = bin_dir();
  const std::string data = work + "/train" + std::to_string(n) + ".txt";
  const std::string model = work + "/" + kind + std::to_string(n) + ".model";
  const std::string out = work + "/" + kind + std::to_string(n) + ".out";
  std::vector<std::string> args = options;
  args.push_back(data);
  args.push_back(model);
  row r{kind, n, run(bin + "Tovu-SVM-train", args)};
  if (r.train.status != 0) {
    std::fprintf(stderr, "training failed with status %d\n", r.train.status);
    std::exit(1);
  }
  r.model_bytes = file_size(model);
  // Loading alone, on one point, is taken off so the figure is per query.
  const run_stats load = run(bin + "Tovu-SVM-predict", {"-S", "1", one_point_file, model, out + ".one"});
  const run_stats full = run(bin + "Tovu-SVM-predict", {"-S", "1", test_file, model, out});
  r.predict_us = (full.seconds - load.seconds) * 1e6 / test_labels.size();
  r.acc = accuracy(out, test_labels);
  std::printf("%-7s %8d %10.2f %10.1f %10.2f %14.1f %10.2f   (load %.2f s)\n", r.kind, r.n, r.train.seconds,
              r.train.peak_kb / 1024.0, r.model_bytes / 1048576.0, r.predict_us, r.acc, load.seconds);
  std::fflush(stdout);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int max_local = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int max_global = argc > 2 ? std::atoi(argv[2]) : 50000;

  char work_template[] = "/tmp/local_scale_bench_XXXXXX";
  const std::string work = mkdtemp(work_template);
  const std::string test_file = work + "/test.txt";
  const std::vector<double> test_labels = write_problem(test_file, test_size, 7);
  const std::string one_point_file = work + "/one.txt";
  write_problem(one_point_file, 1, 8);

  std::printf("local kernel machine against one global SVM: %d features, %.0f%% label noise, %d test points\n",
              features, label_noise * 100, test_size);
  std::printf("%-7s %8s %10s %10s %10s %14s %10s\n", "model", "n", "train s", "peak MB", "model MB",
              "predict us/pt", "test acc %");

  std::vector<row> local, global;
  for (int n : {25000, 50000, 100000, 200000}) {
    if (n > max_local) break;
    write_problem(work + "/train" + std::to_string(n) + ".txt", n, 1000 + n);
    local.push_back(measure("local", n, {"-S", "1"}, work, test_file, one_point_file, test_labels));
    if (n <= max_global) {
      // One problem of every point: K = n and every point assigned to it.
      global.push_back(measure("global", n, {"-S", "1", "-K", std::to_string(n), "-P", "1"}, work,
                               test_file, one_point_file, test_labels));
    }
  }

  std::printf("\n");
  for (size_t i = 0; i < global.size() && i < local.size(); ++i)
    std::printf("n %d: local training %.1fx faster than global, accuracy %+.2f points\n", local[i].n,
                global[i].train.seconds / local[i].train.seconds, local[i].acc - global[i].acc);
  for (size_t i = 1; i < local.size(); ++i)
    if (local[i].n == 200000)
      for (const row& base : local)
        if (base.n == 50000)
          std::printf("local training time from 50000 to 200000 points: %.2fx\n",
                      local[i].train.seconds / base.train.seconds);

  std::string cleanup = "rm -rf " + work;
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", work.c_str());
  return 0;
}
