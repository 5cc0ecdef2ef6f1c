#pragma once
// A program run for the benchmarks, traced: its standard output
// line-buffered (stdbuf) into a pipe whose lines are timestamped on arrival,
// so that its own progress lines split the run into phases; with its wall
// time, CPU time and peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace traced {

using clock_type = std::chrono::steady_clock;

struct timed_line {
  double at;  // seconds since the start of the run
  std::string text;
};

struct traced_run {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system time of the child
  long peak_kb = 0;
  int status = -1;
  std::vector<timed_line> lines;
};

// Runs program with LKM_THREADS=threads and traces it.
inline traced_run run_traced(const std::string& program, const std::vector<std::string>& args,
                             int threads) {
  std::vector<std::string> command = {"/usr/bin/stdbuf", "-oL", program};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(stdout);
  const auto start = clock_type::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("LKM_THREADS", std::to_string(threads).c_str(), 1);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  traced_run r;
  std::FILE* in = fdopen(fds[0], "r");
  char* line = nullptr;
  size_t room = 0;
  while (getline(&line, &room, in) > 0)
    r.lines.push_back({std::chrono::duration<double>(clock_type::now() - start).count(), line});
  std::free(line);
  std::fclose(in);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  r.peak_kb = usage.ru_maxrss;
  r.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                  1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}


inline bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace traced
