/*
 * Routes formatted text either to the process streams or into a task_output kept for later replay,
 * steered by two thread-local pointers: the active capture and the running task's byte count. The
 * guard classes set these pointers and put the earlier value back on destruction, so guards must
 * end in the reverse order of their creation, on the thread that made them. The print functions
 * charge text to the budget before storing or writing it, while emit_output replays pieces without
 * charging them.
 */
#include "data/task_output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "data/read_failure.h"

namespace {

thread_local task_output* active_capture = nullptr;
// Text the running task has written so far; null outside a task.
thread_local size_t* task_budget = nullptr;

// Counts `size` more bytes of the running task's text, failing instead when
// they would pass the limit.
void charge_task_text(size_t size) {
  if (!task_budget) return;
  // Compares with the room left rather than adding first, so a huge size cannot wrap around. With
  // 10 bytes left, 10 pass and 11 fail.
  if (size > task_output_limit - *task_budget)
    fail_run(false, "a task wrote more than 64 MiB of text; run it silent (-S 1)\n");
  *task_budget += size;
}

// printf into `to` (the formatted text is appended to it).
void append_formatted(std::string& to, const char* format, va_list args) {
  // vsnprintf uses up its va_list, so the first pass takes a copy and leaves `args` for a possible
  // second pass.
  va_list copy;
  va_copy(copy, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    to.append(small, static_cast<size_t>(n));
    return;
  }
  const size_t old = to.size();
  // One extra character makes room for the terminating '\0', trimmed afterwards: 300 characters
  // grow the string by 301, then cut it back to 300.
  to.resize(old + static_cast<size_t>(n) + 1);
  std::vsnprintf(&to[old], static_cast<size_t>(n) + 1, format, args);
  to.resize(old + static_cast<size_t>(n));
}

// Needs a live capture; callers test active_capture first.
void capture_formatted(task_output::kind what, const char* format, va_list args) {
  std::string text;
  append_formatted(text, format, args);
  charge_task_text(text.size());
  active_capture->add(what, text.data(), text.size());
}

// printf to `stream`, counted against the running task's budget first.
void write_formatted(std::FILE* stream, const char* format, va_list args) {
  if (!task_budget) {
    std::vfprintf(stream, format, args);
    return;
  }
  // Formatted in memory first, so text over the limit fails before any of it reaches the stream.
  std::string text;
  append_formatted(text, format, args);
  charge_task_text(text.size());
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

output_capture::output_capture(task_output* target) : previous_(active_capture) {
  active_capture = target;
}

output_capture::~output_capture() { active_capture = previous_; }

// A nested budget leaves task_budget on the outer count and so has nothing to restore.
task_text_budget::task_text_budget() : owner_(task_budget == nullptr), previous_(task_budget) {
  if (owner_) task_budget = &used_;
}

// Bytes counted here are not added to the outer budget afterwards.
task_text_budget::task_text_budget(fresh_t) : owner_(true), previous_(task_budget) {
  task_budget = &used_;
}

task_text_budget::~task_text_budget() {
  if (owner_) task_budget = previous_;
}

void out_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (active_capture)
    capture_formatted(task_output::out_text, format, args);
  else
    write_formatted(stdout, format, args);
  va_end(args);
}

void err_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (active_capture)
    capture_formatted(task_output::err_text, format, args);
  else
    write_formatted(stderr, format, args);
  va_end(args);
}

void out_flush() {
  if (active_capture)
    active_capture->add_flush();
  else
    std::fflush(stdout);
}

void out_flushed(const char* text) {
  // Charged here because add() does not count against the budget.
  charge_task_text(std::strlen(text));
  if (active_capture) {
    active_capture->add(task_output::out_text, text, std::strlen(text));
    active_capture->add_flush();
    return;
  }
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void task_output::add(kind what, const char* text, size_t size) {
  if (size == 0) return;
  bytes += size;
  // Neighbouring writes of one kind share a piece: out "a", out "b", err "c" gives two pieces.
  if (pieces.empty() || pieces.back().what != what) pieces.push_back({what, std::string()});
  pieces.back().text.append(text, size);
}

void task_output::add_flush() {
  // Consecutive flushes collapse into one mark, as nothing was written between them.
  if (pieces.empty() || pieces.back().what != out_flush_mark) pieces.push_back({out_flush_mark, {}});
}

std::string task_output::out() const {
  std::string text;
  for (const piece& p : pieces)
    if (p.what == out_text) text += p.text;
  return text;
}

void emit_output(const task_output& text) {
  if (active_capture) {
    for (const task_output::piece& p : text.pieces) {
      if (p.what == task_output::out_flush_mark)
        active_capture->add_flush();
      else
        active_capture->add(p.what, p.text.data(), p.text.size());
    }
    return;
  }
  for (const task_output::piece& p : text.pieces) {
    switch (p.what) {
      case task_output::out_text: std::fwrite(p.text.data(), 1, p.text.size(), stdout); break;
      case task_output::err_text:
        std::fwrite(p.text.data(), 1, p.text.size(), stderr);
        std::fflush(stderr);
        break;
      case task_output::out_flush_mark: std::fflush(stdout); break;
    }
  }
}
