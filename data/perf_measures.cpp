#include "data/perf_measures.h"
// Implemented with the foundation issue.
