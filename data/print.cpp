/*
 * Sends informational text through a per-thread hook and checks at exit that standard output was
 * written.
 */
#include "data/print.h"

#include <cstdarg>
#include <cstdio>

#include "data/task_output.h"

__thread print_function print_hook = print_to_stdout;

void print_to_stdout(const char* text) { out_flushed(text); }

void print_nothing(const char*) {}

void print_info(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  print_hook(buffer);
}

int checked_exit_status(int status) {
  // The flush forces buffered text out; ferror then catches an earlier write that failed.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  std::fputs("can't write standard output\n", stderr);
  return 1;
}
