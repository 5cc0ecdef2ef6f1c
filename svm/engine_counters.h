#pragma once
// Work counters of the SVM engine, for benchmarks and tests. Never reset by
// the engine itself.
//
// Per thread: each thread counts the work it did itself, so parallel
// trainings neither race on the counters nor share their cache line. A
// reader sees the work of its own thread only.
#include <cstdint>

struct engine_counters {
  uint64_t kernel_evaluations;  // kernel values computed by the Q matrices
  uint64_t solver_steps;        // pair updates made by the solvers
};
// A __thread variable for the same reason as print_hook (counted in hot loops).
extern __thread engine_counters svm_counters;
