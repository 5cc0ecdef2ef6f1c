// Speed-up with threads: Tovu-SVM-train with -L 1 model selection on 200,000
// points of the local-training benchmark data (bench_problem.h) and
// Tovu-SVM-predict on 20,000 test points, each with LKM_THREADS = 1, 2, 4 and
// the machine's CPUs. The trainer's own progress lines, timestamped as they
// arrive (the child's standard output is line-buffered through stdbuf),
// split its run into phases:
//   sequential  reading, cover tree, neighbourhood draws, local problems,
//               model file: everything outside the two phases below
//   selection   the "LOCAL MODEL SELECTION" banner to its closing line
//   training    the last line before the first local SVM to the last one
// Prediction is the predictor's whole run less a run on one point (loading).
// "cores" is the training run's CPU time over its wall time: on a shared
// machine it shows how many cores the run actually got.
// Every run's output must be byte for byte the one-thread run's: the bench
// compares the model files and the predictions and fails otherwise.
//
// Usage: threads_bench [points [test_points]] (defaults 200000 and 20000).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_problem.h"
#include "bench/traced_run.h"
#include "data/threads.h"

namespace {

using traced::clock_type;
using traced::run_traced;
using traced::starts_with;
using traced::timed_line;
using traced::traced_run;

struct phases {
  double total = 0, selection = 0, training = 0, sequential = 0;
};

phases phases_of(const traced_run& r) {
  phases p;
  p.total = r.seconds;
  double sel_begin = -1, sel_end = -1, train_begin = -1, train_end = -1;
  for (size_t i = 0; i < r.lines.size(); ++i) {
    const std::string& t = r.lines[i].text;
    if (starts_with(t, "*** LOCAL MODEL SELECTION")) {
      if (sel_begin < 0)
        sel_begin = r.lines[i].at;
      else
        sel_end = r.lines[i].at;
    }
    if (starts_with(t, "train the ")) {
      if (train_begin < 0 && i > 0) train_begin = r.lines[i - 1].at;
      train_end = r.lines[i].at;
    }
  }
  if (sel_begin >= 0 && sel_end >= sel_begin) p.selection = sel_end - sel_begin;
  if (train_begin >= 0 && train_end >= train_begin) p.training = train_end - train_begin;
  p.sequential = p.total - p.selection - p.training;
  return p;
}

struct row {
  int threads;
  phases train;
  double cores;  // CPU time over wall time of the training run: the cores it got
  long peak_kb;
  double predict;
  long predict_peak_kb;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int test_n = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int cpus = affinity_thread_count();
  std::vector<int> counts = {1, 2, 4, cpus};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

  char work_template[] = "/tmp/threads_bench_XXXXXX";
  const std::string work = mkdtemp(work_template);
  const std::string train = work + "/train.txt", test = work + "/test.txt", one = work + "/one.txt";
  bench::write_problem(train, n, 1000 + n);
  bench::write_problem(test, test_n, 7);
  bench::write_problem(one, 1, 8);
  const std::string bin = bench::bin_dir();
  const std::vector<std::string> selection = {"-L", "1", "-M", "16", "-C", "1:10:100", "-G",
                                              "-0.5:-0.2", "-N", "1000"};

  std::printf("threads: %d points (%d features), -L 1 %s, prediction -T 0 of %d points; %d CPUs\n", n,
              bench::features, "-M 16 -C 1:10:100 -G -0.5:-0.2 -N 1000", test_n, cpus);
  std::printf("%7s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "threads", "total s",
              "select s", "x", "train s", "x", "seq s", "seq %", "cores", "peak MB", "pred s", "x");
  std::vector<row> rows;
  std::string first_model, first_out, first_log;
  for (int t : counts) {
    const std::string model = work + "/m" + std::to_string(t) + ".model";
    const std::string out = work + "/p" + std::to_string(t) + ".out";
    std::vector<std::string> args = selection;
    args.push_back(train);
    args.push_back(model);
    const traced_run tr = run_traced(bin + "Tovu-SVM-train", args, t);
    if (tr.status != 0) {
      std::fprintf(stderr, "training with %d threads failed: status %d\n", t, tr.status);
      return 1;
    }
    const traced_run load = run_traced(bin + "Tovu-SVM-predict", {"-S", "1", one, model, out + ".one"}, t);
    const traced_run pr = run_traced(bin + "Tovu-SVM-predict", {"-S", "1", test, model, out}, t);
    std::string log;
    for (const timed_line& l : tr.lines) log += l.text;
    if (rows.empty()) {
      first_model = bench::file_text(model);
      first_out = bench::file_text(out);
      first_log = log;
    } else if (bench::file_text(model) != first_model || bench::file_text(out) != first_out || log != first_log) {
      std::fprintf(stderr, "%d threads: output differs from one thread's\n", t);
      return 1;
    }
    row r{t, phases_of(tr), tr.cpu_seconds / tr.seconds, tr.peak_kb, pr.seconds - load.seconds,
          pr.peak_kb};
    const row& base = rows.empty() ? r : rows.front();
    std::printf("%7d %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %9.1f %9.2f %9.1f %9.3f %9.2f\n", t,
                r.train.total, r.train.selection, base.train.selection / r.train.selection,
                r.train.training, base.train.training / r.train.training, r.train.sequential,
                100 * r.train.sequential / r.train.total, r.cores, r.peak_kb / 1024.0, r.predict,
                base.predict / r.predict);
    std::fflush(stdout);
    rows.push_back(r);
  }
  std::printf("\npeak memory against one thread:");
  for (const row& r : rows) std::printf(" %d: %.2fx", r.threads, double(r.peak_kb) / rows.front().peak_kb);
  std::printf("\nall runs wrote the one-thread model file, predictions and progress, byte for byte\n");

  const std::string cleanup = "rm -rf " + work;
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", work.c_str());
  return 0;
}
