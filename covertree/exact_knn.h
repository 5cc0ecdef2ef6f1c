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
// With leaf blocks (leaf_blocks.h) and a query the rows serve, a node with
// at most kScanLeaves leaves is not walked into: its leaves' distances are
// computed in one pass over its consecutive rows, the same doubles again.
// These runs are taken by increasing lower bound, and once the leaves
// found hold k points, the k-th of their exact distances bounds the answer
// more tightly than the nodes' upper bounds did.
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

#include "covertree/leaf_blocks.h"
#include "covertree/subtree_bounds.h"

struct cover_tree;
struct ct_node;
struct sparse_feature;

class exact_knn;

// Computes the runs left by searches[0..n), begun and of one tree, bounds
// and scan_leaves; each run's rows are read once for all that want it.
void compute_runs_together(exact_knn* const* searches, int n);

class exact_knn {
 public:
  // Subtrees of at most this many leaves are computed as one run of rows
  // (measured: runs of thousands of rows beat walking into them).
  static constexpr int32_t kScanLeaves = 8192;

  // For searches in ct's built tree with its bounds (which must be usable)
  // and, when not null and built, the blocks of its leaves' rows, computed
  // in runs of at most scan_leaves leaves.
  exact_knn(const cover_tree* ct, const subtree_bounds* bounds, const leaf_blocks* rows = nullptr,
            int32_t scan_leaves = kScanLeaves);

  // Searches the leaves of the k nearest points of v (k >= 1), whose self
  // value must be set. Returns their number; leaf(j) and distance(j) for
  // j below it are valid until the next search.
  int search(const sparse_feature* v, int k);
  const ct_node* leaf(int j) const { return found_[j].node; }
  double distance(int j) const { return found_[j].dist; }

  // The same search in three steps, so that the runs of several searches
  // are computed together (compute_runs_together) while each finds and
  // counts what it finds alone: begin, then when it returns true the runs,
  // then end, which returns what search returns.
  bool begin(const sparse_feature* v, int k);
  int end();

  // Distances computed by this object's searches so far.
  int64_t distances() const { return distances_; }

 private:
  // A node kept by the walk.
  struct entry {
    const ct_node* node;
    double dist;    // computed distance of the query to node's point
    double lower;   // no point below node has a computed distance below this
    double upper;   // nor above this
    int32_t points; // points below node
    int32_t id;     // node->id, read from the parent's ref
    int32_t row;    // its dense row, -1 without
    bool leaf;
    bool run;       // its leaves are computed as one run of rows, not walked into
  };
  // A leaf whose distance a run computed: its place in leaf_order.
  struct run_leaf {
    double dist;
    int32_t at;
    int32_t points;
  };

  double point_distance(const entry& e, const sparse_feature* v);
  void load_dense_query(const sparse_feature* v);
  double smallest_covering(int k);
  void bound(entry* e) const;
  void walk(const sparse_feature* v, int k, double* limit);
  void start_runs();
  double kth_of_run_leaves(int k);
  void compute_run(int32_t first_leaf, int32_t leaves);
  void keep_run_leaves(int32_t first_leaf, int32_t leaves, const double* dists);
  void tighten();
  friend void compute_runs_together(exact_knn* const* searches, int n);

  const cover_tree* ct_;
  const subtree_bounds* bounds_;
  const leaf_blocks* rows_;       // null when the leaves are not in blocks
  std::vector<entry> found_;     // the kept nodes, the answer once the walk ends
  std::vector<entry> next_;      // the next level being gathered
  std::vector<std::pair<double, int32_t>> select_;  // upper bounds and points, for selection
  std::vector<entry> runs_;       // the kept nodes computed as runs
  std::vector<run_leaf> run_leaves_;  // their leaves within the bound so far
  std::vector<double> run_dists_; // one run's distances
  std::vector<double> cell_dists_; // the distances of a run's cells' tops
  std::vector<int32_t> kept_cells_;  // the cells of a run within the bound
  int64_t run_points_ = 0;        // points of run_leaves_
  int64_t since_bound_ = 0;       // of which kept since the bound was last tightened
  double limit_ = 0;              // the bound of the k-th distance so far
  int k_ = 1;                     // of the search under way
  bool pending_ = false;          // begun, with runs left
  int32_t scan_leaves_;
  std::vector<int32_t> q_index_; // the query's elements of index <= D of the dense rows
  std::vector<double> q_value_;
  double q_self_ = 0;
  double error_ = 0;             // twice pair_error of this query against the tree's points
  bool q_dense_ = false;         // this search reads the dense rows
  bool q_runs_ = false;          // and computes runs of leaves
  int64_t distances_ = 0;
};
