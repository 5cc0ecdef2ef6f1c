#include "svm/engine_counters.h"

thread_local engine_counters svm_counters{};
