#include "data/ordered_tasks.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "data/print.h"
#include "data/random.h"
#include "data/task_output.h"
#include "data/threads.h"

namespace {

// Set while this thread runs a task, so that loops started inside it run
// inline.
thread_local bool inside_task = false;

[[noreturn]] void broken_plan(int task, uint64_t planned, const random_stream& s) {
  std::fprintf(stderr, "internal error: task %d planned %llu random draws, took %llu%s\n", task,
               static_cast<unsigned long long>(planned), static_cast<unsigned long long>(s.draws()),
               s.reseeded() ? " and reseeded" : "");
  std::abort();
}

uint64_t planned(const std::vector<uint64_t>& draws, int i) {
  return draws.empty() ? 0 : draws[i];
}

}  // namespace

std::vector<uint64_t> plan_draws(int n, const std::function<uint64_t(int)>& count) {
  // One thread draws straight from the shared state: nothing to plan.
  if (loop_threads(n) == 1) return {};
  std::vector<uint64_t> draws(n);
  uint32_t state = random_state();
  bool any = false;
  for (int i = 0; i < n; ++i) {
    {
      random_stream scratch(state);
      draws[i] = count(i);
    }
    state = random_advance(state, draws[i]);
    any = any || draws[i] > 0;
  }
  if (!any) draws.clear();
  return draws;
}

int loop_threads(int n) {
  if (inside_task || n < 2) return 1;
  const int t = thread_count();
  return t < n ? t : n;
}

void run_ordered_tasks(int n, const std::vector<uint64_t>& draws,
                       const std::function<void(int)>& run,
                       const std::function<bool(int)>& commit) {
  if (n <= 0) return;
  const int threads = loop_threads(n);
  if (threads == 1) {
    for (int i = 0; i < n; ++i) {
      run(i);
      while (!commit(i)) run(i);
    }
    return;
  }

  // Where the one-thread run's generator stands at each task, and after the
  // last one. Every task draws from a stream of its own, so that a task that
  // was planned to draw nothing and draws all the same is caught instead of
  // racing on the shared state.
  std::vector<uint32_t> start(n + 1);
  start[0] = random_state();
  for (int i = 0; i < n; ++i) start[i + 1] = random_advance(start[i], planned(draws, i));

  const print_function owner_hook = print_hook;
  std::vector<task_output> text(n);
  auto run_task = [&](int i) {
    task_output captured;
    const print_function worker_hook = print_hook;
    print_hook = owner_hook;
    inside_task = true;
    {
      output_capture capture(&captured);
      random_stream stream(start[i]);
      run(i);
      if (stream.draws() != planned(draws, i) || stream.reseeded())
        broken_plan(i, planned(draws, i), stream);
    }
    inside_task = false;
    print_hook = worker_hook;
    text[i] = std::move(captured);
  };

  // Guarded by `lock`: which tasks have finished, the next one to commit,
  // and whether a thread is committing. One committer at a time drains the
  // finished prefix; the others go on with new tasks meanwhile.
  std::mutex lock;
  std::vector<char> finished(n, 0);
  int next = 0;
  bool committing = false;

#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (int i = 0; i < n; ++i) {
    run_task(i);
    std::unique_lock<std::mutex> guard(lock);
    finished[i] = 1;
    if (committing) continue;
    committing = true;
    while (next < n && finished[next]) {
      const int k = next;
      guard.unlock();
      while (!commit(k)) run_task(k);
      emit_output(text[k]);
      text[k] = task_output();
      guard.lock();
      ++next;
    }
    committing = false;
  }
  random_seed(start[n]);
}
