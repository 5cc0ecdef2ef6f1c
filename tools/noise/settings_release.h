#pragma once
// Releasing the settings records of a noise-reduction run.
#include "data/svm_settings.h"
#include "local/lkm_param.h"

// Frees the weight arrays of `param`, the grids of `lkm`, then both records
// (allocated with malloc_or_exit by the program's main).
void release_settings(svm_settings* param, lkm_param* lkm);
