#pragma once
// Runs a built program of the suite as a subprocess, for end-to-end tests.
#include <functional>
#include <string>
#include <vector>

struct program_result {
  int status = -1;      // exit status; -1 when the program did not exit normally
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
};

// Full path of a program built into the bin directory, e.g. "Kelmo"; a name
// that starts with '/' is a path already (another program, e.g. mpirun).
std::string program_path(const std::string& name);

// Runs `name` from the bin directory with `args` (no shell involved), in the
// working directory `cwd` when it is not empty.
program_result run_program(const std::string& name, const std::vector<std::string>& args,
                           const std::string& cwd = "");

// The same, with `in_child` called in the child just before the program
// starts (after its streams and working directory are set): limits, signal
// dispositions, a user to run as. `stdout_path`, when not empty, receives
// standard output instead of the captured file (result.out is then empty).
program_result run_program_with(const std::string& name, const std::vector<std::string>& args,
                                const std::string& cwd, const std::function<void()>& in_child,
                                const std::string& stdout_path = "");

// Whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes `content` to `path`, replacing it.
void write_file(const std::string& path, const std::string& content);
