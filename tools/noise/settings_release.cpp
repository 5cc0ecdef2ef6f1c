/*
 * Frees the arrays each settings record points to before freeing the record itself.
 */
#include "tools/noise/settings_release.h"

#include <cstdlib>

#include "svm/trained_svm.h"

void release_settings(svm_settings* param, lkm_param* lkm) {
  free_settings_arrays(param);
  std::free(param);
  std::free(lkm->c_grid);
  std::free(lkm->g_grid);
  std::free(lkm->k_grid);
  std::free(lkm);
}
