#pragma once
// A failed read as the reader cores report it to their caller: the message
// the program prints and the stream it goes to. Every failed read ends a
// program with exit status 1.
#include <string>

struct read_failure {
  std::string message;     // the whole text, newline included
  bool on_stdout = false;  // printed on standard output instead of standard error
};

// Prints the failure where it belongs and ends the program with status 1.
[[noreturn]] void exit_with(const read_failure& failure);
