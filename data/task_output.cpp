#include "data/task_output.h"

#include <cstdarg>
#include <cstdio>

namespace {

thread_local task_output* active_capture = nullptr;

void append_formatted(std::string& to, const char* format, va_list args) {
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
  to.resize(old + static_cast<size_t>(n) + 1);
  std::vsnprintf(&to[old], static_cast<size_t>(n) + 1, format, args);
  to.resize(old + static_cast<size_t>(n));
}

}  // namespace

output_capture::output_capture(task_output* target) : previous_(active_capture) {
  active_capture = target;
}

output_capture::~output_capture() { active_capture = previous_; }

void out_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (active_capture)
    append_formatted(active_capture->out, format, args);
  else
    std::vprintf(format, args);
  va_end(args);
}

void err_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (active_capture)
    append_formatted(active_capture->err, format, args);
  else
    std::vfprintf(stderr, format, args);
  va_end(args);
}

void out_flush() {
  if (!active_capture) std::fflush(stdout);
}

void out_flushed(const char* text) {
  if (active_capture) {
    active_capture->out += text;
    return;
  }
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void emit_output(const task_output& text) {
  if (active_capture) {
    active_capture->out += text.out;
    active_capture->err += text.err;
    return;
  }
  if (!text.out.empty()) {
    std::fwrite(text.out.data(), 1, text.out.size(), stdout);
    std::fflush(stdout);
  }
  if (!text.err.empty()) {
    std::fwrite(text.err.data(), 1, text.err.size(), stderr);
    std::fflush(stderr);
  }
}
