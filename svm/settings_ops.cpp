/*
 * Duplicates a settings struct so that the copy owns separate weight arrays, and frees such arrays
 * while leaving the struct itself to the caller.
 */
#include <cstdlib>
#include <cstring>

#include "data/alloc.h"
#include "svm/trained_svm.h"

svm_settings* copy_settings(const svm_settings* s) {
  svm_settings* copy = static_cast<svm_settings*>(malloc_or_exit(sizeof(svm_settings), "param"));
  // Also copies the source's array pointers; both branches below must replace them, or two structs
  // would free the same arrays.
  std::memcpy(static_cast<void*>(copy), s, sizeof(svm_settings));
  copy->shrinking_warned = false;
  if (s->weight_count > 0) {
    copy->weight_labels = alloc_array<int>(s->weight_count, "param->weight_label");
    copy->weights = alloc_array<double>(s->weight_count, "param->weight");
    std::memcpy(copy->weight_labels, s->weight_labels, sizeof(int) * s->weight_count);
    std::memcpy(copy->weights, s->weights, sizeof(double) * s->weight_count);
  } else {
    copy->weight_labels = nullptr;
    copy->weights = nullptr;
  }
  return copy;
}

void free_settings_arrays(svm_settings* s) {
  std::free(s->weight_labels);
  std::free(s->weights);
  // Nulled so that a repeated call frees only null, which does nothing.
  s->weight_labels = nullptr;
  s->weights = nullptr;
}
