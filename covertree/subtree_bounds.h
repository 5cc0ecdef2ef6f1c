#pragma once
// What an exact k-nearest-points search needs to know of every subtree of a
// built tree, computed once per tree: how many points its leaves hold, and
// how far from the subtree's own point any of them can lie, in the tree's
// distance as this program computes it; and where its leaves lie in the
// tree's depth-first order, for the searches that read them as one run.
//
// The reach of a leaf is 0: a search gives each point of a leaf the leaf's
// own distance. The reach of an inner node is the largest computed distance
// of its point to the point of a leaf below it, widened by the largest
// rounding error such a distance can carry (pair_error), so that it bounds
// the exact distance too and the triangle inequality holds for what the
// searches compute. Measured, not derived from the levels' radii, which
// bound it loosely. The bounds hold for the kernels whose tree distance is
// a Euclidean distance of the vectors (LINEAR and RBF); for any other
// kernel `usable` is false and nothing else is set.
//
// A plain record of arrays indexed by node id (ct_node::id), owned here and
// read-only once built, so that searches on many threads share it. It
// describes the tree as it was when built and must not outlive it or a
// change of it.
#include <cstdint>
#include <vector>

struct cover_tree;
struct ct_node;
struct sparse_feature;

// The bounds of one node, side by side so that a search reads them at once.
struct subtree_bound {
  float reach;         // upper bound of the distance of the node's point to any point
                       // of its subtree; rounded up
  int32_t points;      // points held by the leaves of its subtree
  int32_t first_leaf;  // its subtree's leaves are leaf_order[first_leaf, first_leaf + leaves)
  int32_t leaves;      // leaves of its subtree (1 for a leaf)
};

struct subtree_bounds {
  bool usable = false;                // the kernel allows these bounds; nothing else is set otherwise
  std::vector<subtree_bound> node;    // by node id
  // Every leaf in depth-first order from the top node, children in their
  // order: the leaves below any node are consecutive here.
  std::vector<const ct_node*> leaf_order;
  double largest_self = 0;       // largest self value (squared norm) of a tree point
  int32_t largest_length = 0;    // most elements of a tree point's vector
};

// The bounds of ct's built tree; `usable` false without a tree or for a
// kernel they do not serve. Computes one distance for every leaf and each
// distinct point among its ancestors, added to *distances.
subtree_bounds bounds_of(const cover_tree* ct, int64_t* distances);

// Largest difference between a distance as tree_distance computes it and
// the exact Euclidean distance of the same two vectors, for vectors of at
// most `length` elements and self values (squared norms) at most `self`.
// The dot product, the self values and the sum each round once per
// operation: the value under the root errs by at most
// (4 * length + 16) * DBL_EPSILON * self, and the root of a value that errs
// by e errs by at most sqrt(e). Doubled for the final rounding and margin.
double pair_error(int32_t length, double self);

// Elements (without the sentinel) and self value of v, as pair_error wants them.
int32_t vector_length(const sparse_feature* v);
