// Every phase of a training on every core: Tovu-SVM-train on the
// local-training benchmark data (bench_problem.h) with LKM_THREADS = 1, 2, 4,
// 8 and the machine's CPUs, each run split into its phases by the arrival of
// its own progress lines (standard output line-buffered through stdbuf):
//   read      start to the "ADD POINTS" banner (reading the dataset)
//   tree      that banner to the end of the construction report
//   problems  "START CALC LOCAL PROBS" to the end of its report
//   models    the rest: selection, local SVMs, the model file
// with each phase's speed-up over one thread, its share of the run, the
// cores the run got (CPU time over wall time: on a shared machine, what it
// actually had) and the peak memory against one thread. Every run's model
// file and progress must be the one-thread run's byte for byte; the bench
// fails otherwise.
//
// Usage: run_phases_bench [points [extra option ...]]
//   default 1,000,000 points with the trainer's defaults; for example
//   run_phases_bench 200000 -L 1 for the model selection run.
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

enum phase { read_phase, tree_phase, problems_phase, models_phase, phase_count };
const char* const phase_names[phase_count] = {"read", "tree", "problems", "models"};

struct phase_times {
  double total = 0;
  double of[phase_count] = {};
};

// The arrival time of the first line starting with `prefix` at or after
// line `from`, and its index; -1 when there is none.
int find_line(const traced_run& r, size_t from, const char* prefix) {
  for (size_t i = from; i < r.lines.size(); ++i)
    if (starts_with(r.lines[i].text, prefix)) return static_cast<int>(i);
  return -1;
}

phase_times phases_of(const traced_run& r) {
  phase_times p;
  p.total = r.seconds;
  const int tree_begin = find_line(r, 0, "--- ADD POINTS");
  const int tree_end = tree_begin < 0 ? -1 : find_line(r, tree_begin + 1, "--- ----");
  const int probs_begin = find_line(r, 0, "--- START CALC LOCAL PROBS");
  const int probs_end = probs_begin < 0 ? -1 : find_line(r, probs_begin + 1, "--- ----");
  if (tree_begin < 0 || tree_end < 0 || probs_begin < 0 || probs_end < 0) return p;
  const auto at = [&](int i) { return r.lines[i].at; };
  p.of[read_phase] = at(tree_begin);
  p.of[tree_phase] = at(tree_end) - at(tree_begin);
  p.of[problems_phase] = at(probs_end) - at(probs_begin);
  p.of[models_phase] = p.total - p.of[read_phase] - p.of[tree_phase] - p.of[problems_phase];
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  std::vector<std::string> options;
  for (int a = 2; a < argc; ++a) options.push_back(argv[a]);
  const int cpus = affinity_thread_count();
  std::vector<int> counts = {1, 2, 4, 8, cpus};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());

  char work_template[] = "/tmp/run_phases_bench_XXXXXX";
  const std::string work = mkdtemp(work_template);
  const std::string train = work + "/train.txt";
  bench::write_problem(train, n, 1000 + n);
  const std::string bin = bench::bin_dir();

  std::string shown;
  for (const std::string& o : options) shown += " " + o;
  std::printf("Tovu-SVM-train%s: %d points (%d features); %d CPUs\n", shown.empty() ? " (defaults)" : shown.c_str(),
              n, bench::features, cpus);
  std::printf("%7s %9s %6s", "threads", "total s", "x");
  for (const char* name : phase_names) std::printf(" %10s %6s", name, "x");
  std::printf(" %6s %8s %6s\n", "cores", "peak MB", "mem x");

  std::vector<phase_times> rows;
  long first_peak = 0;
  std::string first_model, first_log;
  for (int t : counts) {
    const std::string model = work + "/m" + std::to_string(t) + ".model";
    std::vector<std::string> args = options;
    args.push_back(train);
    args.push_back(model);
    const traced_run tr = run_traced(bin + "Tovu-SVM-train", args, t);
    if (tr.status != 0) {
      std::fprintf(stderr, "training with %d threads failed: status %d\n", t, tr.status);
      return 1;
    }
    std::string log;
    for (const timed_line& l : tr.lines) log += l.text;
    if (rows.empty()) {
      first_model = bench::file_text(model);
      first_log = log;
      first_peak = tr.peak_kb;
    } else if (bench::file_text(model) != first_model || log != first_log) {
      std::fprintf(stderr, "%d threads: output differs from one thread's\n", t);
      return 1;
    }
    std::remove(model.c_str());
    const phase_times p = phases_of(tr);
    const phase_times& base = rows.empty() ? p : rows.front();
    std::printf("%7d %9.2f %6.2f", t, p.total, base.total / p.total);
    for (int k = 0; k < phase_count; ++k) std::printf(" %10.2f %6.2f", p.of[k], base.of[k] / p.of[k]);
    std::printf(" %6.2f %8.1f %6.2f\n", tr.cpu_seconds / tr.seconds, tr.peak_kb / 1024.0,
                double(tr.peak_kb) / first_peak);
    std::fflush(stdout);
    rows.push_back(p);
  }
  std::printf("\nshare of each phase:\n");
  for (size_t r = 0; r < rows.size(); ++r) {
    std::printf("%7d", counts[r]);
    for (int k = 0; k < phase_count; ++k)
      std::printf(" %10s %5.1f%%", phase_names[k], 100 * rows[r].of[k] / rows[r].total);
    std::printf("\n");
  }
  std::printf("all runs wrote the one-thread model file and progress, byte for byte\n");

  const std::string cleanup = "rm -rf " + work;
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", work.c_str());
  return 0;
}
