/*
 * Holds the storage of the work counters, which start at zero in every thread.
 */
#include "svm/engine_counters.h"

__thread engine_counters svm_counters{};
