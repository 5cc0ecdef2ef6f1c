#pragma once
// Work counters of the SVM engine, for benchmarks and tests. Process-wide,
// never reset by the engine itself.
#include <cstdint>

struct engine_counters {
  uint64_t kernel_evaluations = 0;  // kernel values computed by the Q matrices
  uint64_t solver_steps = 0;        // pair updates made by the solvers
};
extern engine_counters svm_counters;
