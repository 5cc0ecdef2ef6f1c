#include "svm/engine_counters.h"

engine_counters svm_counters;
