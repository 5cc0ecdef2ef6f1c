#pragma once
// A failed read as the reader cores report it to their caller: the message
// the program prints and the stream it goes to. Every failed read ends a
// program with exit status 1.
#include <string>

struct read_failure {
  std::string message;     // the whole text, newline included
  bool on_stdout = false;  // printed on standard output instead of standard error
  std::string note;        // printed on standard error before the message; may be empty
};

// Prints the failure where it belongs and ends the program with status 1.
[[noreturn]] void exit_with(const read_failure& failure);

#include <cstdio>

// Offset of the end of a seekable stream (its size, for a file), or -1 for
// a stream that cannot seek (a pipe). The read position is left as it was.
long long stream_end(std::FILE* stream);
