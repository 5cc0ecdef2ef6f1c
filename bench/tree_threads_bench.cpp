// The cover tree construction on every core: the tree of the trainer's
// defaults (relaxation 1) over the local-training benchmark data
// (bench_problem.h), built with LKM_THREADS = 1, 2, 4, 8 and the machine's
// CPUs, each in a child process of its own. Prints the build's wall time, its
// speed-up over one thread, the cores it got (CPU time over wall time: on a
// shared machine, what it actually had) and the child's peak memory against
// one thread's. Every build must give the one-thread tree (its pool, node by
// node, hashed) and distance count; the bench fails otherwise.
//
// Usage: tree_threads_bench [points [repeats [split [threads ...]]]]
// default 1,000,000 points, each build timed `repeats` times (default 1),
// the fastest shown; `split` sets the members from which a split runs on the
// threads (0, the default: the library's); the thread counts replace 1, 2,
// 4, 8 and all (the first one is the base of the speed-ups).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bench_problem.h"
#include "covertree/cover_tree.h"
#include "covertree/node_pool.h"
#include "data/reader.h"
#include "data/threads.h"

namespace {

// What a child reports through its pipe.
struct build_figures {
  double seconds = 0;
  double cpu_seconds = 0;
  long peak_kb = 0;
  int64_t dist_count = 0;
  uint64_t tree_hash = 0;
};

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ull + (h >> 29); }

// The pool in order: each node's points, children, parent distance.
uint64_t tree_hash(const cover_tree& ct) {
  uint64_t h = 14695981039346656037ull;
  for (int i = 0; i < ct.pool_used; ++i) {
    const ct_node* n = ct.nodes[i];
    h = mix(h, n->point_count);
    for (int t = 0; t < n->point_count; ++t) h = mix(h, n->ind()[t]);
    h = mix(h, n->n_children);
    for (int k = 0; k < n->n_children; ++k) h = mix(h, n->children()[k]->id);
    uint64_t bits;
    std::memcpy(&bits, &n->parent_dist, sizeof bits);
    h = mix(h, bits);
  }
  return mix(h, ct.reps);
}

// Reads the data, then builds the tree `repeats` times on `threads` threads;
// the fastest build's figures.
build_figures build_in_child(const std::string& train, int threads, int repeats, int split) {
  setenv("LKM_THREADS", std::to_string(threads).c_str(), 1);
  set_parallel_split_members(split);
  sample_set set;
  read_dataset(train.c_str(), &set);
  svm_settings settings;
  build_figures best;
  for (int r = 0; r < repeats; ++r) {
    cover_tree ct(&settings, 1, true);
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    add_points(&ct, &set);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r == 0 || s < best.seconds) {
      best.seconds = s;
      best.cpu_seconds = cpu_seconds() - cpu;
    }
    best.dist_count = ct.dist_count;
    best.tree_hash = tree_hash(ct);
  }
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  best.peak_kb = usage.ru_maxrss;
  return best;
}

bool run_child(const std::string& train, int threads, int repeats, int split, build_figures* out) {
  int fd[2];
  if (pipe(fd) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    const build_figures f = build_in_child(train, threads, repeats, split);
    const bool written = write(fd[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    _exit(written ? 0 : 1);
  }
  close(fd[1]);
  const bool read_all = read(fd[0], out, sizeof *out) == static_cast<ssize_t>(sizeof *out);
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const int split = argc > 3 ? std::atoi(argv[3]) : 0;
  const int cpus = affinity_thread_count();
  std::vector<int> counts = {1, 2, 4, 8, cpus};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  if (argc > 4) counts.clear();
  for (int a = 4; a < argc; ++a) counts.push_back(std::max(1, std::atoi(argv[a])));

  char work_template[] = "/tmp/tree_threads_bench_XXXXXX";
  const std::string work = mkdtemp(work_template);
  const std::string train = work + "/train.txt";
  bench::write_problem(train, n, 1000 + n);  // run_phases_bench's data

  std::printf("cover tree of %d points (%d features), relaxation 1; %d CPUs; fastest of %d", n,
              bench::features, cpus, repeats);
  if (split > 0) std::printf("; splits on the threads from %d members", split);
  std::printf("\n");
  std::printf("%7s %9s %6s %6s %8s %6s %14s\n", "threads", "tree s", "x", "cores", "peak MB", "mem x",
              "distances");
  build_figures first;
  int status = 0;
  for (int t : counts) {
    build_figures f;
    if (!run_child(train, t, repeats, split, &f)) {
      std::fprintf(stderr, "the build on %d threads failed\n", t);
      status = 1;
      break;
    }
    if (t == counts.front()) first = f;
    std::printf("%7d %9.2f %6.2f %6.2f %8.1f %6.2f %14lld\n", t, f.seconds, first.seconds / f.seconds,
                f.cpu_seconds / f.seconds, f.peak_kb / 1024.0, double(f.peak_kb) / first.peak_kb,
                static_cast<long long>(f.dist_count));
    std::fflush(stdout);
    if (f.tree_hash != first.tree_hash || f.dist_count != first.dist_count) {
      std::fprintf(stderr, "%d threads: not the one-thread tree\n", t);
      status = 1;
      break;
    }
  }
  if (status == 0) std::printf("every build gave the one-thread tree and distance count\n");
  std::remove(train.c_str());
  rmdir(work.c_str());
  return status;
}
