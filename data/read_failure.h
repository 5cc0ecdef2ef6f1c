#pragma once
// A failed read or run as the engine reports it to its caller: the message
// the program prints and the stream it goes to. Every failure ends a
// program with exit status 1.
#include <cstdio>
#include <string>

struct read_failure {
  std::string message;     // the whole text, newline included
  bool on_stdout = false;  // printed on standard output instead of standard error
  std::string note;        // printed on standard error before the message; may be empty
};

// Prints the failure where it belongs (the note first) and ends the program
// with status 1.
[[noreturn]] void exit_with(const read_failure& failure);

// What the engine does with a run it cannot go on with, deep inside a
// computation that has no error return. The default, exit_with, is what the
// programs do; a library caller (the Python module) installs a function
// that throws instead, so that the failure reaches it with its message. A
// hook that returns still ends the process through exit_with.
using failure_function = void (*)(const read_failure& failure);
extern failure_function failure_hook;

// Passes the failure to failure_hook.
[[noreturn]] void fail_run(const read_failure& failure);
// Formats like printf; the text goes to standard error (or to standard
// output when on_stdout), flushed, as exit_with prints it.
[[noreturn]] void fail_run(bool on_stdout, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Inside a parallel task (ordered_tasks.h) a failure is not the task's to
// report: other tasks are running and the text of earlier ones is not out
// yet. While defer_failures is set on a thread, fail_run throws the failure
// as a deferred_failure instead, and the loop passes it to fail_run again on
// its own thread once everything before the task has been written.
struct deferred_failure {
  read_failure failure;
};
// A __thread variable for the same reason as print_hook.
extern __thread bool defer_failures;

// Offset of the end of a seekable stream (its size, for a file), or -1 for
// a stream that cannot seek (a pipe). The read position is left as it was.
long long stream_end(std::FILE* stream);
