/*
 * Settles the process's thread count by parsing the environment value first, falling back to the
 * CPU affinity mask, and keeping the result in a static.
 */
#include "data/threads.h"

#include <sched.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

int affinity_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed call counts as one CPU, so the result stays at least 1.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

namespace {

int configured_count() {
  const char* text = std::getenv("LKM_THREADS");
  if (text == nullptr || *text == '\0') return affinity_thread_count();
  const int n = parse_thread_count(text);
  if (n > 0) return n;
  const int fallback = affinity_thread_count();
  std::fprintf(stderr, "LKM_THREADS=\"%s\" is not a positive integer; using %d threads\n", text,
               fallback);
  return fallback;
}

}  // namespace

int parse_thread_count(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  long long n = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    n = n * 10 + (*c - '0');
    // Checking after each digit keeps the long long from overflowing however long the text is:
    // 2147483648 is refused at its last digit.
    if (n > INT_MAX) return 0;
  }
  // Zeros alone, such as "00", give 0 here, the same answer as malformed text.
  return static_cast<int>(n);
}

int thread_count() {
  // A function-local static: initialised once, thread-safely.
  static const int count = configured_count();
  return count;
}
