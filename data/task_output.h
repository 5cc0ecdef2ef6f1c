#pragma once
// Progress and warning text that may be written from a parallel task.
//
// A task running on a worker thread must not write to the streams itself:
// its text would interleave with its neighbours'. While an output_capture is
// alive on a thread, every write below (and print_to_stdout, the engine's
// print_hook) lands in the capture's task_output instead; the loop that ran
// the task later emits it in the one-thread order. Without a capture the
// writes go straight to standard output and standard error, exactly as a
// one-thread run writes them.
#include <cstddef>
#include <string>
#include <vector>

// What one task wrote, in order: text for standard output, text for
// standard error and the points where it flushed standard output, so that
// replaying it gives both streams, and the two merged into one file, the
// bytes and the write order of a one-thread run.
//
// A task's text is held until the tasks before it are out, so its size is
// bounded: see task_text_budget below.
struct task_output {
  enum kind { out_text, err_text, out_flush_mark };
  struct piece {
    kind what;
    std::string text;  // empty for a flush mark
  };
  std::vector<piece> pieces;
  size_t bytes = 0;  // text held in pieces

  void add(kind what, const char* text, size_t size);
  void add_flush();
  // Everything written for standard output (for tests).
  std::string out() const;
};

// The most text one task may write: 64 MiB.
constexpr size_t task_output_limit = size_t{64} << 20;

// While alive, the text this thread writes through the functions below is
// counted against task_output_limit, captured or not: a task that would pass
// the limit fails through fail_run ("a task wrote more than 64 MiB of text;
// run it silent (-S 1)\n") before the piece that passes it is written, so a
// captured task cannot exhaust memory and a one-thread run fails at the same
// byte as a run on many threads. The loops open one budget per task. A
// budget opened while another is alive on the thread is part of it (a loop
// nested in a task counts into that task, on one thread as on many), unless
// it is opened `fresh`: then it counts on its own until it ends, as each
// element of run_ordered_blocks does, whose grouping into tasks depends on
// the thread count.
class task_text_budget {
 public:
  enum fresh_t { fresh };
  task_text_budget();
  explicit task_text_budget(fresh_t);
  ~task_text_budget();
  task_text_budget(const task_text_budget&) = delete;
  task_text_budget& operator=(const task_text_budget&) = delete;

 private:
  size_t used_ = 0;
  bool owner_;          // false when part of a budget already alive
  size_t* previous_;    // the budget alive before this one, restored at the end
};

// While alive, this thread's writes go to *target (owned by the caller,
// which must outlive the capture). Captures nest: the previous one is
// restored on destruction. Not copyable; one thread only.
class output_capture {
 public:
  explicit output_capture(task_output* target);
  ~output_capture();
  output_capture(const output_capture&) = delete;
  output_capture& operator=(const output_capture&) = delete;

 private:
  task_output* previous_;
};

// printf to standard output (not flushed), or to the capture.
void out_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf to standard error, or to the capture.
void err_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushes standard output, or marks the point in the capture.
void out_flush();
// `text` to standard output and flushed at once, or to the capture.
void out_flushed(const char* text);

// Replays a finished task's writes on the streams, flushing standard output
// where the task flushed it and standard error after each of its texts (it
// is unbuffered), or appends them to this thread's capture when the loop
// itself runs inside a task.
void emit_output(const task_output& text);
