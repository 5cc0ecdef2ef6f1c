#pragma once
// Switchable informational output of the SVM engine and model selection.

// The output function. Defaults to print_to_stdout; tools install
// print_nothing for silent runs, and model selection swaps it temporarily.
// One per thread, so that one task's swap never silences another's; a
// parallel loop starts each task with the hook of the thread that runs the
// loop.
using print_function = void (*)(const char* text);
// __thread, not thread_local: a constant-initialised variable shared across
// files is then reached without a call to its thread_local wrapper on
// every access (g++ 12's null-pointer sanitizer also misreads that call).
extern __thread print_function print_hook;

// Writes `text` to standard output and flushes it at once; inside a
// parallel task, to the task's captured output (task_output.h).
void print_to_stdout(const char* text);
// Discards `text`.
void print_nothing(const char* text);

// Formats like printf into a 512-character buffer (longer text is cut) and
// passes the result to print_hook.
void print_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The exit status of a run that ended with `status`: 1 instead, after a
// message on standard error, when anything written to standard output was
// lost (a full disk, a closed descriptor), so that a report that could not be
// written never passes for a success.
int checked_exit_status(int status);
