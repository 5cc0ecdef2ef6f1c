/*
 * Releases a heap-built sample set; arrays still null are harmless to free.
 */
#include "data/sample_set.h"

#include <cstdlib>

void free_point_table(sample_set* set) {
  if (set == nullptr) return;
  std::free(set->y);
  std::free(set->x);
  std::free(set->k_rank);
  std::free(set->lpm_ind);
  std::free(set);
}
