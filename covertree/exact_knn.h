#pragma once
// An exact search for the k nearest points of a vector in a built tree,
// whose cost follows the data near the query and not the size of the tree.
//
// The search walks the tree from the search start one level at a time and
// carries, for every node it keeps, the node's distance d and the bounds
// d - reach - 2e and d + reach + 2e of the computed distance of any point
// below it (reach from subtree_bounds, e = pair_error of the query against
// the tree's points). After each level the smallest distance t such that the
// kept nodes whose upper bound is <= t hold at least k points bounds the
// k-th nearest distance; a node whose lower bound exceeds the smallest such
// t met so far holds no point of the answer and is dropped. The walk ends
// when only leaves are kept: their distances, computed exactly as
// tree_distance computes them (from the dense rows when the tree has them,
// which give the same doubles), stand for every point a leaf holds, as in
// the tree's own searches.
//
// Result: every leaf holding a point whose computed distance is at most the
// k-th smallest computed distance over all points, with that distance, in
// no particular order; other leaves may be present too. A caller ranking
// the points of these leaves by (distance, position) therefore ranks
// exactly as it would rank every point of the tree: ties included. A tree
// without branching answers with its search start, as knn_candidates does.
//
// One object per thread: it owns its buffers, reads the tree and the
// bounds only, and touches no node cache, so that searches of several
// objects over one tree run side by side. The tree and the bounds must
// outlive it and not change while it searches.
#include <cstdint>
#include <vector>

#include "covertree/subtree_bounds.h"

struct cover_tree;
struct ct_node;
struct sparse_feature;

class exact_knn {
 public:
  // For searches in ct's built tree with its bounds (which must be usable).
  exact_knn(const cover_tree* ct, const subtree_bounds* bounds);

  // Searches the leaves of the k nearest points of v (k >= 1), whose self
  // value must be set. Returns their number; leaf(j) and distance(j) for
  // j below it are valid until the next search.
  int search(const sparse_feature* v, int k);
  ct_node* leaf(int j) const { return found_[j].node; }
  double distance(int j) const { return found_[j].dist; }

  // Distances computed by this object's searches so far.
  int64_t distances() const { return distances_; }

 private:
  // A node kept by the walk.
  struct entry {
    ct_node* node;
    double dist;    // computed distance of the query to node's point
    double lower;   // no point below node has a computed distance below this
    double upper;   // nor above this
    int32_t points; // points below node
    int32_t id;     // node->id, read from the parent's ref
    int32_t row;    // its dense row, -1 without
    bool leaf;
  };

  double point_distance(const entry& e, const sparse_feature* v);
  void load_dense_query(const sparse_feature* v);
  double smallest_covering(int k);

  const cover_tree* ct_;
  const subtree_bounds* bounds_;
  std::vector<entry> found_;     // the kept nodes, the answer once the walk ends
  std::vector<entry> next_;      // the next level being gathered
  std::vector<std::pair<double, int32_t>> select_;  // upper bounds and points, for selection
  std::vector<int32_t> q_index_; // the query's elements of index <= D of the dense rows
  std::vector<double> q_value_;
  double q_self_ = 0;
  bool q_dense_ = false;         // this search reads the dense rows
  int64_t distances_ = 0;
};
