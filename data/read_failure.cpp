/*
 * Ends a run with its message, or throws the failure when the thread defers it, and measures
 * seekable streams.
 */
#include "data/read_failure.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

failure_function failure_hook = exit_with;
__thread bool defer_failures = false;

void exit_with(const read_failure& failure) {
  std::fputs(failure.note.c_str(), stderr);
  std::FILE* stream = failure.on_stdout ? stdout : stderr;
  std::fputs(failure.message.c_str(), stream);
  std::fflush(stream);
  std::exit(1);
}

void fail_run(const read_failure& failure) {
  if (defer_failures) throw deferred_failure{failure};
  failure_hook(failure);
  // Reached only when the hook returns; it keeps the [[noreturn]] promise.
  exit_with(failure);
}

void fail_run(bool on_stdout, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // The measuring call below uses up args, so the formatting call needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::vector<char> text(static_cast<size_t>(length > 0 ? length : 0) + 1);
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  read_failure failure;
  failure.message = text.data();
  failure.on_stdout = on_stdout;
  fail_run(failure);
}

long long stream_end(std::FILE* stream) {
  const long at = std::ftell(stream);
  if (at < 0 || std::fseek(stream, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(stream);
  // Without this seek the caller would go on reading from the end.
  if (std::fseek(stream, at, SEEK_SET) != 0) return -1;
  return end;
}
