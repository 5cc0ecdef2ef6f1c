// How local models scale: Tovu-SVM-train with its defaults on generated
// two-class data of growing size, against one global SVM of the same engine
// (one local problem holding every point), measured side by side. Each local
// training is split into its phases, timed by the arrival of the program's
// own progress lines: reading, tree, local problems, training, model write.
//
// Usage: local_scale_bench [max_local [max_global [data]]]
//   max_local   largest local size of 25000 50000 100000 200000 500000
//               1000000 (default 200000; a million takes a while)
//   max_global  largest size of the global SVM (default 50000)
//   data        uniform (10 features uniform in [-1,1]^10), surface (20
//               features near a curved 3-D surface) or both (default)
// The programs are run from the bin folder next to this benchmark's folder;
// each run's peak memory is the child's.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_problem.h"

namespace {

using bench::accuracy;
using bench::bin_dir;
using bench::label_noise;
using bench::run;
using bench::run_stats;
using bench::test_size;

using clock_type = std::chrono::steady_clock;

struct data_kind {
  const char* name;
  const char* description;
  std::vector<double> (*write)(const std::string& path, int n, unsigned seed);
};

const data_kind kinds[] = {
    {"uniform", "10 features uniform in [-1,1]^10", bench::write_problem},
    {"surface", "20 features near a curved 3-D surface", bench::write_surface_problem},
};

long file_size(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Seconds of each phase of one training run.
struct phases {
  double read = 0, tree = 0, local = 0, train = 0, write = 0;
};

bool starts_with(const char* line, const char* prefix) { return std::strncmp(line, prefix, std::strlen(prefix)) == 0; }

// Runs Tovu-SVM-train with its progress on a pipe, line buffered (through
// stdbuf), noting when the lines that open and close each phase arrive:
// the tree starts with "--- ADD POINTS", local problems with "--- START
// CALC LOCAL PROBS" and end with the rule after "--- CALC LOCAL PROBS";
// training ends with the last line, the model write with the exit.
run_stats run_phased(const std::string& program, const std::vector<std::string>& args, phases* out) {
  std::vector<char*> argv;
  const char* wrapper = "stdbuf";
  argv.push_back(const_cast<char*>(wrapper));
  argv.push_back(const_cast<char*>("-oL"));
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(stdout);  // the child must not repeat buffered output
  const auto start = clock_type::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    execvp(wrapper, argv.data());
    _exit(127);
  }
  close(fds[1]);
  auto since_start = [&] { return std::chrono::duration<double>(clock_type::now() - start).count(); };
  double t_add = -1, t_lp_start = -1, t_lp_end = -1, t_last = 0;
  bool lp_report = false;
  std::FILE* in = fdopen(fds[0], "r");
  static char line[1 << 16];
  while (std::fgets(line, sizeof line, in)) {
    const double t = since_start();
    if (std::strchr(line, '\n') == nullptr) continue;  // a longer line: count its end only
    t_last = t;
    if (t_add < 0 && starts_with(line, "--- ADD POINTS")) t_add = t;
    if (t_lp_start < 0 && starts_with(line, "--- START CALC LOCAL PROBS")) t_lp_start = t;
    if (starts_with(line, "--- CALC LOCAL PROBS")) lp_report = true;
    if (lp_report && t_lp_end < 0 && starts_with(line, "--- ----")) t_lp_end = t;
  }
  std::fclose(in);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run_stats s;
  s.seconds = since_start();
  s.peak_kb = usage.ru_maxrss;
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (t_add >= 0 && t_lp_start >= t_add && t_lp_end >= t_lp_start) {
    *out = phases{t_add, t_lp_start - t_add, t_lp_end - t_lp_start, t_last - t_lp_end, s.seconds - t_last};
  }
  return s;
}

struct row {
  const char* kind;
  int n;
  run_stats train;
  phases phase;
  double predict_s = 0;
  double predict_us = 0;
  long model_bytes = 0;
  double acc = 0;
};

struct workspace {
  std::string dir, test_file, one_point_file;
  std::vector<double> test_labels;
};

row measure(const char* kind, int n, bool local, const workspace& w) {
  const std::string bin = bin_dir();
  const std::string data = w.dir + "/train" + std::to_string(n) + ".txt";
  const std::string model = w.dir + "/" + kind + std::to_string(n) + ".model";
  const std::string out = w.dir + "/" + kind + std::to_string(n) + ".out";
  row r{kind, n, {}, {}};
  if (local) {
    r.train = run_phased(bin + "Tovu-SVM-train", {data, model}, &r.phase);
  } else {
    // One problem of every point: K = n and every point assigned to it.
    r.train = run(bin + "Tovu-SVM-train", {"-S", "1", "-K", std::to_string(n), "-P", "1", data, model});
  }
  if (r.train.status != 0) {
    std::fprintf(stderr, "training failed with status %d\n", r.train.status);
    std::exit(1);
  }
  r.model_bytes = file_size(model);
  // Loading alone, on one point, is taken off so the figure is per query.
  const run_stats load = run(bin + "Tovu-SVM-predict", {"-S", "1", w.one_point_file, model, out + ".one"});
  const run_stats full = run(bin + "Tovu-SVM-predict", {"-S", "1", w.test_file, model, out});
  r.predict_s = full.seconds;
  r.predict_us = (full.seconds - load.seconds) * 1e6 / w.test_labels.size();
  r.acc = accuracy(out, w.test_labels);
  const phases& p = r.phase;
  if (local)
    std::printf("%-7s %8d %9.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.1f %8.2f %9.2f %9.1f %7.2f\n", r.kind, r.n,
                r.train.seconds, p.read, p.tree, p.local, p.train, p.write, r.train.peak_kb / 1024.0,
                r.model_bytes / 1048576.0, r.predict_s, r.predict_us, r.acc);
  else
    std::printf("%-7s %8d %9.2f %8s %8s %8s %8s %8s %8.1f %8.2f %9.2f %9.1f %7.2f\n", r.kind, r.n,
                r.train.seconds, "", "", "", "", "", r.train.peak_kb / 1024.0, r.model_bytes / 1048576.0,
                r.predict_s, r.predict_us, r.acc);
  std::fflush(stdout);
  return r;
}

void bench_kind(const data_kind& kind, int max_local, int max_global) {
  char work_template[] = "/tmp/local_scale_bench_XXXXXX";
  workspace w;
  w.dir = mkdtemp(work_template);
  w.test_file = w.dir + "/test.txt";
  w.test_labels = kind.write(w.test_file, test_size, 7);
  w.one_point_file = w.dir + "/one.txt";
  kind.write(w.one_point_file, 1, 8);

  std::printf("\n%s data (%s), %.0f%% label noise, %d test points\n", kind.name, kind.description,
              label_noise * 100, test_size);
  std::printf("%-7s %8s %9s %8s %8s %8s %8s %8s %8s %8s %9s %9s %7s\n", "model", "n", "train s", "read",
              "tree", "local", "svms", "write", "peak MB", "model MB", "predict s", "us/point", "acc %");

  std::vector<row> local, global;
  for (int n : {25000, 50000, 100000, 200000, 500000, 1000000}) {
    if (n > max_local && n > max_global) break;
    kind.write(w.dir + "/train" + std::to_string(n) + ".txt", n, 1000 + n);
    if (n <= max_local) local.push_back(measure("local", n, true, w));
    if (n <= max_global) global.push_back(measure("global", n, false, w));
  }

  for (const row& g : global)
    for (const row& l : local)
      if (l.n == g.n)
        std::printf("n %d: local training %.1fx faster than global, accuracy %+.2f points\n", l.n,
                    g.train.seconds / l.train.seconds, l.acc - g.acc);
  for (const row& big : local)
    if (big.n == 200000)
      for (const row& base : local)
        if (base.n == 50000)
          std::printf("local training time from 50000 to 200000 points: %.2fx\n",
                      big.train.seconds / base.train.seconds);

  std::string cleanup = "rm -rf " + w.dir;
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", w.dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int max_local = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int max_global = argc > 2 ? std::atoi(argv[2]) : 50000;
  const std::string which = argc > 3 ? argv[3] : "both";
  bool any = false;
  std::printf("local kernel machine against one global SVM; times in seconds, us/point excludes loading\n");
  for (const data_kind& kind : kinds) {
    if (which != "both" && which != kind.name) continue;
    any = true;
    bench_kind(kind, max_local, max_global);
  }
  if (!any) {
    std::fprintf(stderr, "unknown data set %s (uniform, surface or both)\n", which.c_str());
    return 1;
  }
  return 0;
}
