#pragma once
// A loop of independent tasks that runs on thread_count() threads and looks,
// from outside, exactly like the same loop run on one thread.
//
// What a one-thread run shows of a loop is the text its tasks print, the
// draws they take from the process-wide generator, and the decisions a task
// takes from the tasks before it. run_ordered_tasks keeps all three:
//  - text: each task runs under an output_capture (task_output.h); finished
//    tasks are emitted strictly in index order, each as soon as it and every
//    task before it have finished, so progress still streams while the loop
//    runs;
//  - draws: the caller states how many draws each task takes; task i draws
//    from a random_stream started where the one-thread run stands at task i,
//    and after the loop the generator stands where the one-thread run leaves
//    it. A task that draws a different count, or reseeds, ends the program
//    (a broken plan would silently change the results);
//  - decisions: `commit` runs in index order, one task at a time, and may
//    reject a task whose run guessed wrong about the tasks before it; the
//    task is then run again, now that everything before it is committed.
//
// Each task also starts with the loop owner's print_hook (print.h).
//
// Text bound: each task's text (each element's, in run_ordered_blocks)
// counts against a 64 MiB budget, held or not (task_text_budget in
// task_output.h), so a task writing without end fails there on any thread
// count.
//
// Failures: a task that fails through fail_run (read_failure.h) stops the
// loop as it would stop one thread: the tasks before it are committed and
// written, then its own text up to the failure, and fail_run is called
// again on the loop's thread (which ends the program, or lets a library
// caller's hook throw there). Tasks after it are skipped or discarded. Any
// other exception is rethrown on the loop's thread at the same point.
//
// Shared state: `run` may read anything the loop's owner set up before the
// loop and write only what belongs to its own index. `commit` may read and
// write the owner's running state (counters, policies), since no two
// commits overlap and each happens after every earlier one. Nothing else
// may be shared between tasks: search states of a tree (tree_search.h),
// selectors' buffers and settings copies have to be per task or per thread.
//
// Nesting: a loop started inside a task, or with one thread, runs inline on
// the calling thread in index order with no capture and no streams of its
// own, so its text and draws belong to the enclosing task or go straight to
// the streams as in a one-thread program.
//
// Processes (processes.h): in an MPI job, a loop given a task_transfer is
// dealt to the ranks in rounds of a few tasks per thread of the job; each
// rank runs its share on its threads, each task's text, failure and result
// (the transfer's bytes) reach every rank, and every rank commits every task
// in index order, as above. After the loop every rank holds what a
// one-process run holds, and the generator stands where it leaves it. A
// loop without a transfer runs whole on every rank, which is as right and
// only slower. Nested loops are never dealt.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "data/task_bytes.h"

// How a task's result travels from the rank that ran it to the others: what
// run(i) left, as bytes, and put back in place as run(i) would have left it.
// commit(i) on every rank then finds the same state.
struct task_transfer {
  std::function<void(int, byte_writer&)> pack;    // on the rank that ran task i
  std::function<void(int, byte_reader&)> unpack;  // on every other rank, before commit(i)
};

// Runs run(i) for every i in 0 .. n-1 and, in increasing i, commit(i) once
// run(i) has finished. commit returns false to have task i run again; it must
// accept a run that started after commit(i-1) returned. `draws` is empty
// when no task draws, else holds n counts. With a `transfer` the loop is
// dealt to the processes of an MPI job.
void run_ordered_tasks(int n, const std::vector<uint64_t>& draws,
                       const std::function<void(int)>& run,
                       const std::function<bool(int)>& commit,
                       const task_transfer* transfer = nullptr);

// The same for tasks that decide nothing from their predecessors.
inline void run_ordered_tasks(int n, const std::vector<uint64_t>& draws,
                              const std::function<void(int)>& run) {
  run_ordered_tasks(n, draws, run, [](int) { return true; });
}

// The draws of n tasks that run one after the other from the generator's
// current state: count(i) returns task i's draws. It runs on a scratch
// stream started where task i would start, so that a count that depends on
// the draws themselves (a fold split deciding which classes each part holds)
// may replay them; the shared state is left alone. Empty when no task draws
// or when the loop would run on one thread of one process (which needs no
// plan).
std::vector<uint64_t> plan_draws(int n, const std::function<uint64_t(int)>& count);

// run(i) for every i in 0 .. n-1, up to `block` consecutive indices to a
// task (fewer when n is short, so that every thread has some): for loops of many small tasks that neither draw nor decide
// from each other, such as one prediction per test point.
void run_ordered_blocks(int n, int block, const std::function<void(int)>& run);

// The same for loops whose run(i) leaves index i's whole result in
// results[i] and nothing else: in an MPI job the blocks are dealt to the
// processes and every rank ends with every results[i].
void run_ordered_result_blocks(int n, int block, const std::function<void(int)>& run,
                               char* results, std::size_t result_size);
template <class T>
void run_ordered_blocks(int n, int block, const std::function<void(int)>& run, T* results) {
  static_assert(std::is_trivially_copyable<T>::value, "results travel as their bytes");
  run_ordered_result_blocks(n, block, run, reinterpret_cast<char*>(results), sizeof(T));
}

// The index of the calling thread among the loop_threads(n) threads of the
// loop it runs a task of (0 outside a loop and on one thread), for
// per-thread state such as search states.
int task_thread();

// Threads a loop of n tasks started on this thread would use: 1 inside a
// task or when thread_count() is 1, else min(n, thread_count()).
int loop_threads(int n);

// One T for each thread of a loop of n tasks, each made (by `make`, which
// returns a std::unique_ptr<T>) on the first get() of its own thread, so
// that no two threads share one. A loop that runs inline has a single T.
template <class T>
class per_thread {
 public:
  explicit per_thread(int n) : items_(loop_threads(n)) {}

  template <class Make>
  T& get(Make make) {
    std::unique_ptr<T>& item = items_[items_.size() == 1 ? 0 : task_thread()];
    if (!item) item = make();
    return *item;
  }
  // The Ts made so far, for a look at them after the loop.
  const std::vector<std::unique_ptr<T>>& made() const { return items_; }

 private:
  std::vector<std::unique_ptr<T>> items_;
};
