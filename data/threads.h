#pragma once
// How many threads the programs use, from the environment.
//
// LKM_THREADS holds a positive decimal integer (no sign, no spaces, at most
// the int range): the programs run their independent loops on that many
// threads. Unset or empty: as many threads as CPUs the process may run on
// (its affinity mask). Any other value is ignored with one warning on
// standard error, and the affinity count is used.
//
// The answer is computed once per process (the first call) and never
// changes; every call after the first is a plain read and thread-safe.

// The thread count of this process, >= 1. Programs call it first thing, so
// that a bad LKM_THREADS is reported before anything else is written.
int thread_count();

// CPUs this process may run on (its affinity mask), >= 1.
int affinity_thread_count();

// What LKM_THREADS = `text` asks for: the number, or 0 when `text` is not a
// positive integer. Exposed for tests.
int parse_thread_count(const char* text);
