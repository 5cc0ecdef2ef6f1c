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

namespace {

constexpr int features = 10;
constexpr int test_size = 5000;
constexpr double label_noise = 0.05;

// Points in [-1, 1]^10 labelled by a curved boundary, with 5% of the labels
// flipped; one seed per file so the test set is the same for every size.
std::vector<double> write_problem(const std::string& path, int n, unsigned seed) {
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

struct run_stats {
  double seconds = 0;
  long peak_kb = 0;
  int status = -1;
};

// Runs a program with its output discarded; wall time and the child's peak
// resident memory.
run_stats run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);  // the child must not repeat buffered output
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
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

double accuracy(const std::string& predictions, const std::vector<double>& labels) {
  std::ifstream in(predictions);
  int right = 0, n = 0;
  for (double v; n < static_cast<int>(labels.size()) && in >> v; ++n) right += v == labels[n];
  return n ? 100.0 * right / labels.size() : 0;
}

long file_size(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string bin_dir() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, n) : std::string("./local_scale_bench");
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../bin/";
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
