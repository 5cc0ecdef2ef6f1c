#include "data/ordered_tasks.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "data/interrupt.h"
#include "data/print.h"
#include "data/read_failure.h"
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

// What a running task changes on its thread, set up and undone around it:
// the print hook (the owner's), the inside-task mark (inline nested loops)
// and deferred failures.
class task_scope {
 public:
  explicit task_scope(print_function owner_hook)
      : worker_hook_(print_hook), worker_defers_(defer_failures) {
    print_hook = owner_hook;
    inside_task = true;
    defer_failures = true;
  }
  ~task_scope() {
    print_hook = worker_hook_;
    inside_task = false;
    defer_failures = worker_defers_;
  }
  task_scope(const task_scope&) = delete;
  task_scope& operator=(const task_scope&) = delete;

 private:
  print_function worker_hook_;
  bool worker_defers_;
};

// A failure of the engine goes through fail_run again, now on the loop's
// own thread: the program ends there (or a library caller's hook throws),
// after every earlier task's text. Anything else is thrown on as it was.
[[noreturn]] void report_on_this_thread(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const deferred_failure& failure) {
    fail_run(failure.failure);
  }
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
      check_interrupt();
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
  // A task that fails keeps what it wrote up to the failure; the loop
  // reports the first failure in task order, as one thread would meet it.
  std::vector<std::exception_ptr> error(n);
  auto run_task = [&](int i) {
    task_output captured;
    {
      task_scope scope(owner_hook);
      output_capture capture(&captured);
      random_stream stream(start[i]);
      try {
        check_interrupt();
        run(i);
      } catch (...) {
        error[i] = std::current_exception();
      }
      if (!error[i] && (stream.draws() != planned(draws, i) || stream.reseeded()))
        broken_plan(i, planned(draws, i), stream);
    }
    text[i] = std::move(captured);
  };

  // Guarded by `lock`: which tasks have finished, the next one to commit,
  // and whether a thread is committing. One committer at a time drains the
  // finished prefix; the others go on with new tasks meanwhile. After a
  // failure nothing is committed any more and the tasks not yet started
  // are skipped.
  std::mutex lock;
  std::vector<char> finished(n, 0);
  int next = 0;
  bool committing = false;
  std::atomic<bool> stopped{false};
  int failed = -1;

#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (int i = 0; i < n; ++i) {
    if (!stopped.load(std::memory_order_relaxed)) run_task(i);
    std::unique_lock<std::mutex> guard(lock);
    finished[i] = 1;
    if (committing || stopped) continue;
    committing = true;
    while (next < n && finished[next] && !stopped) {
      const int k = next;
      guard.unlock();
      while (!error[k] && !commit(k)) run_task(k);
      emit_output(text[k]);
      text[k] = task_output();
      guard.lock();
      if (error[k]) {
        failed = k;
        stopped = true;
      } else {
        ++next;
      }
    }
    committing = false;
  }
  if (failed >= 0) report_on_this_thread(error[failed]);
  random_seed(start[n]);
}

void run_ordered_blocks(int n, int block, const std::function<void(int)>& run) {
  if (n <= 0) return;
  // Short loops get smaller blocks, so that every thread has some.
  block = std::max(1, std::min(block, n / (8 * loop_threads(n))));
  const int tasks = (n + block - 1) / block;
  run_ordered_tasks(tasks, {}, [&](int t) {
    const int end = t + 1 == tasks ? n : (t + 1) * block;
    for (int i = t * block; i < end; ++i) run(i);
  });
}

int task_thread() { return omp_get_thread_num(); }
