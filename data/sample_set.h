#pragma once
// Labelled sparse samples: the record every subsystem passes around.
#include <cstdint>

// One element of a sparse vector. A vector is an array of these in strictly
// ascending `index` order, ended by one sentinel whose `index` is <= 0; every
// loop over a vector runs while `index` > 0.
//
// Sentinel contract: for a sample read from a dataset, the sentinel's `index`
// is minus the sample's 0-based position in its file (its id), so any vector
// met anywhere leads back to its sample. The sentinel's `value` holds the
// sample's self value once a cover tree has set it (see kernel.h); nothing
// reads it before then.
struct sparse_feature {
  int32_t index;  // feature index (>= 1), or the sentinel (<= 0)
  double value;   // feature value; for the sentinel: the self value
};

// The sentinel that ends `x`: its first element whose index is <= 0.
inline sparse_feature* sentinel_of(sparse_feature* x) {
  while (x->index > 0) ++x;
  return x;
}
inline const sparse_feature* sentinel_of(const sparse_feature* x) {
  while (x->index > 0) ++x;
  return x;
}

// Minus the sentinel index of `x`: the id of the sample the vector belongs to.
inline int32_t sample_id(const sparse_feature* x) { return -sentinel_of(x)->index; }

// A set of labelled samples. Plain record; its arrays are allocated with
// malloc_or_exit by whoever builds the set and freed by that owner.
//
// Ownership: the vectors behind `x` belong to the dataset reader's set, in
// one block (`vector_block`), and live until the program ends; every other
// set (tree point table, neighbourhoods, local problems, folds) holds
// pointers into the same block and never copies or frees them.
struct sample_set {
  int32_t count = 0;               // number of samples
  double* y = nullptr;             // `count` labels
  sparse_feature** x = nullptr;    // `count` vectors
  int32_t* k_rank = nullptr;       // cover tree point table only: best rank of the
                                   // point in a local problem that owns it, -1 if none
  int32_t* lpm_ind = nullptr;      // cover tree point table only: local model that
                                   // owns the point, -1 if none
  sparse_feature* vector_block = nullptr;  // dataset reader's set only: the block
                                           // holding every vector, freed by free_dataset
};

// Frees a set built with malloc_or_exit (its arrays and the record; never
// the vectors, which belong to the dataset's block): the owner's release of
// a point table. A null set is ignored.
void free_point_table(sample_set* set);
