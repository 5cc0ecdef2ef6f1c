#include "data/ordered_tasks.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "data/interrupt.h"
#include "data/print.h"
#include "data/processes.h"
#include "data/read_failure.h"
#include "data/random.h"
#include "data/task_bytes.h"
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

// The runs of one loop's tasks, each under a capture and on its own
// generator stream, and what each left: its text and its failure.
class task_runs {
 public:
  task_runs(int n, const std::vector<uint64_t>& draws, const std::function<void(int)>& run)
      : draws_(draws), run_(run), owner_hook_(print_hook), start_(n + 1), text(n), error(n) {
    // Where the one-thread run's generator stands at each task, and after
    // the last one. Every task draws from a stream of its own, so that a task
    // that was planned to draw nothing and draws all the same is caught
    // instead of racing on the shared state.
    start_[0] = random_state();
    for (int i = 0; i < n; ++i) start_[i + 1] = random_advance(start_[i], planned(draws, i));
  }

  // Runs task i (again, after a rejected commit): a failure is kept in
  // error[i], the text up to it in text[i].
  void run(int i) {
    task_output captured;
    {
      task_scope scope(owner_hook_);
      output_capture capture(&captured);
      random_stream stream(start_[i]);
      try {
        check_interrupt();
        run_(i);
      } catch (...) {
        error[i] = std::current_exception();
      }
      if (!error[i] && (stream.draws() != planned(draws_, i) || stream.reseeded()))
        broken_plan(i, planned(draws_, i), stream);
    }
    text[i] = std::move(captured);
  }

  // Where the generator of a one-thread run stands after the last task.
  uint32_t end_state() const { return start_.back(); }

 private:
  const std::vector<uint64_t>& draws_;
  const std::function<void(int)>& run_;
  const print_function owner_hook_;
  std::vector<uint32_t> start_;

 public:
  std::vector<task_output> text;
  // A task that fails keeps what it wrote up to the failure; the loop
  // reports the first failure in task order, as one thread would meet it.
  std::vector<std::exception_ptr> error;
};

// The loop on this process's threads: tasks run in any order, commits in
// index order as they become possible.
void run_on_threads(int n, int threads, task_runs& runs, const std::function<bool(int)>& commit) {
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
    if (!stopped.load(std::memory_order_relaxed)) runs.run(i);
    std::unique_lock<std::mutex> guard(lock);
    finished[i] = 1;
    if (committing || stopped) continue;
    committing = true;
    while (next < n && finished[next] && !stopped) {
      const int k = next;
      guard.unlock();
      while (!runs.error[k] && !commit(k)) runs.run(k);
      emit_output(runs.text[k]);
      runs.text[k] = task_output();
      guard.lock();
      if (runs.error[k]) {
        failed = k;
        stopped = true;
      } else {
        ++next;
      }
    }
    committing = false;
  }
  if (failed >= 0) report_on_this_thread(runs.error[failed]);
  random_seed(runs.end_state());
}

// --- The loop over the processes of an MPI job ---------------------------
//
// Rounds: a round's tasks are dealt to the ranks in proportion to their
// threads, every rank runs its share on its threads, and the results (text,
// failure, the caller's payload) are gathered on every rank. Every rank then
// commits the round's tasks in index order, so that every rank's state is
// that of a one-process run; a rejected task runs again on every rank (the
// same run on the same state gives the same result). A round ends in a wait
// for its slowest rank, about one task long whatever the round's size, so a
// round holds many tasks per thread of the job; 32 keep that wait near 2 %
// of a per-problem selection's time (8 cost 11 %), and the commits'
// decisions still reach the next round soon.
constexpr int tasks_per_thread_in_round = 32;

// The rank that runs task `i` of the round that starts at `begin`: the
// round's positions go round the job's threads, rank by rank.
int owner_of(int i, int begin) {
  const std::vector<int>& threads = rank_thread_counts();
  int slot = (i - begin) % job_thread_count();
  for (int r = 0; r < static_cast<int>(threads.size()); ++r) {
    if (slot < threads[r]) return r;
    slot -= threads[r];
  }
  return 0;
}

// How a finished task's state travels: its text, then whether it failed
// (and how), then the caller's payload when it did not.
enum class task_state : uint8_t { done, failed_run, failed_otherwise };

void pack_text(const task_output& text, byte_writer& out) {
  out.put<std::size_t>(text.pieces.size());
  for (const task_output::piece& p : text.pieces) {
    out.put<uint8_t>(static_cast<uint8_t>(p.what));
    out.put_string(p.text);
  }
}

task_output unpack_text(byte_reader& in) {
  task_output text;
  const std::size_t pieces = in.get<std::size_t>();
  for (std::size_t k = 0; k < pieces; ++k) {
    const auto what = static_cast<task_output::kind>(in.get<uint8_t>());
    std::string piece = in.get_string();
    text.pieces.push_back({what, std::move(piece)});
  }
  return text;
}

void pack_task(int i, task_runs& runs, const task_transfer& transfer, byte_writer& out) {
  pack_text(runs.text[i], out);
  if (!runs.error[i]) {
    out.put(task_state::done);
    transfer.pack(i, out);
    return;
  }
  try {
    std::rethrow_exception(runs.error[i]);
  } catch (const deferred_failure& f) {
    out.put(task_state::failed_run);
    out.put_string(f.failure.message);
    out.put<uint8_t>(f.failure.on_stdout ? 1 : 0);
    out.put_string(f.failure.note);
  } catch (const std::exception& e) {
    out.put(task_state::failed_otherwise);
    out.put_string(e.what());
  } catch (...) {
    out.put(task_state::failed_otherwise);
    out.put_string("unknown exception");
  }
}

// Task i as another rank ran it: its text and failure in `runs`, its
// payload in place through the caller's unpack.
void unpack_task(int i, int owner, task_runs& runs, const task_transfer& transfer,
                 byte_reader& in) {
  runs.text[i] = unpack_text(in);
  const auto state = in.get<task_state>();
  if (state == task_state::done) {
    transfer.unpack(i, in);
    return;
  }
  if (state == task_state::failed_otherwise) {
    const std::string what = in.get_string();
    std::fprintf(stderr, "internal error: task %d failed on process %d: %s\n", i, owner,
                 what.c_str());
    std::abort();
  }
  read_failure failure;
  failure.message = in.get_string();
  failure.on_stdout = in.get<uint8_t>() != 0;
  failure.note = in.get_string();
  runs.error[i] = std::make_exception_ptr(deferred_failure{failure});
}

void run_over_processes(int n, task_runs& runs, const std::function<bool(int)>& commit,
                        const task_transfer& transfer) {
  const int rank = process_rank();
  const int round = job_thread_count() * tasks_per_thread_in_round;
  for (int begin = 0; begin < n; begin += round) {
    const int end = std::min(n, begin + round);
    std::vector<int> mine;
    for (int i = begin; i < end; ++i)
      if (owner_of(i, begin) == rank) mine.push_back(i);
    const int share = static_cast<int>(mine.size());
    const int threads = std::max(1, std::min(share, thread_count()));
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int k = 0; k < share; ++k) runs.run(mine[k]);

    byte_writer out;
    for (int i : mine) pack_task(i, runs, transfer, out);
    const std::vector<std::string> parts = gather_everywhere(out.take());
    std::vector<byte_reader> from;
    for (const std::string& part : parts) from.emplace_back(part);

    for (int i = begin; i < end; ++i) {
      const int owner = owner_of(i, begin);
      if (owner != rank) unpack_task(i, owner, runs, transfer, from[owner]);
      while (!runs.error[i] && !commit(i)) runs.run(i);
      emit_output(runs.text[i]);
      runs.text[i] = task_output();
      if (runs.error[i]) report_on_this_thread(runs.error[i]);
    }
  }
  random_seed(runs.end_state());
}

// Whether a loop of n tasks started here is dealt to the processes.
bool spread_over_processes(int n) { return !inside_task && n >= 2 && process_count() > 1; }

}  // namespace

std::vector<uint64_t> plan_draws(int n, const std::function<uint64_t(int)>& count) {
  // One thread of one process draws straight from the shared state: nothing
  // to plan.
  if (loop_threads(n) == 1 && !spread_over_processes(n)) return {};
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
                       const std::function<void(int)>& body,
                       const std::function<bool(int)>& commit, const task_transfer* transfer) {
  if (n <= 0) return;
  // Every task's text counts against a budget of its own, held or not.
  const std::function<void(int)> run = [&body](int i) {
    task_text_budget budget;
    body(i);
  };
  if (transfer != nullptr && spread_over_processes(n)) {
    task_runs runs(n, draws, run);
    run_over_processes(n, runs, commit, *transfer);
    return;
  }
  // A loop whose results cannot travel runs whole on every process.
  const int threads = loop_threads(n);
  if (threads == 1) {
    for (int i = 0; i < n; ++i) {
      check_interrupt();
      run(i);
      while (!commit(i)) run(i);
    }
    return;
  }
  task_runs runs(n, draws, run);
  run_on_threads(n, threads, runs, commit);
}

namespace {

// The tasks of a blocks loop: at most `block` consecutive indices each, the
// last block short. Short loops get smaller blocks, so that every thread
// (of every process, when the loop is dealt to them) has some.
struct block_plan {
  int n;
  int block;
  int tasks;
  block_plan(int n_, int wanted, int threads)
      : n(n_), block(std::max(1, std::min(wanted, n_ / (8 * threads)))),
        tasks((n_ + block - 1) / block) {}
  int begin(int t) const { return t * block; }
  int end(int t) const { return t + 1 == tasks ? n : (t + 1) * block; }
};

}  // namespace

void run_ordered_blocks(int n, int block, const std::function<void(int)>& run) {
  if (n <= 0) return;
  const block_plan plan(n, block, loop_threads(n));
  run_ordered_tasks(plan.tasks, {}, [&](int t) {
    for (int i = plan.begin(t); i < plan.end(t); ++i) {
      // The grouping into blocks depends on the thread count: each
      // element's text has a budget of its own.
      task_text_budget budget(task_text_budget::fresh);
      run(i);
    }
  });
}

void run_ordered_result_blocks(int n, int block, const std::function<void(int)>& run,
                               char* results, std::size_t result_size) {
  if (n <= 0) return;
  const int threads = spread_over_processes(n) ? job_thread_count() : loop_threads(n);
  const block_plan plan(n, block, threads);
  const task_transfer transfer{
      [&](int t, byte_writer& out) {
        out.put_array(results + plan.begin(t) * result_size,
                      (plan.end(t) - plan.begin(t)) * result_size);
      },
      [&](int t, byte_reader& in) {
        in.get_array(results + plan.begin(t) * result_size,
                     (plan.end(t) - plan.begin(t)) * result_size);
      }};
  run_ordered_tasks(
      plan.tasks, {},
      [&](int t) {
        for (int i = plan.begin(t); i < plan.end(t); ++i) {
          task_text_budget budget(task_text_budget::fresh);
          run(i);
        }
      },
      [](int) { return true; }, &transfer);
}

int task_thread() { return omp_get_thread_num(); }
