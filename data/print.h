#pragma once
// Switchable informational output of the SVM engine and model selection.

// The process-wide output function. Defaults to print_to_stdout; tools
// install print_nothing for silent runs, and model selection swaps it
// temporarily.
using print_function = void (*)(const char* text);
extern print_function print_hook;

// Writes `text` to standard output and flushes it at once.
void print_to_stdout(const char* text);
// Discards `text`.
void print_nothing(const char* text);

// Formats like printf into a 512-character buffer (longer text is cut) and
// passes the result to print_hook.
void print_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
