#pragma once
// The nearest leaf, or the k nearest leaves, of many queries by a blocked
// scan of every leaf's dense row, for trees that prune poorly (high intrinsic dimension), where a scan
// through memory in order beats a search that fetches each node.
//
// Same answer as nearest_node. Each distance is the one the tree's searches
// compute: the dot product over all D entries of the row in index order (an
// element absent from the query or the point adds q * 0 = +-0, which changes
// no sum that starts at +0), then q_self + row_self - 2 dot and its root;
// vector lanes hold different rows and each runs the same IEEE operations
// in the same order as the scalar code. Leaves are scanned in tree order
// (depth first from the search start, children in their order) and a leaf
// replaces the best only when strictly nearer, so among equal distances the
// leaf first in tree order wins, as it does in the level search.
//
// The k nearest leaves (k_nearest) are ranked by distance, equal distances
// in tree order: the order in which rank_candidates (label_vote.h) ranks a
// level search's candidate set, which holds the k nearest leaves in tree
// order. Leaves whose t = q_self + row_self - 2 dot lies within a relative
// 2^-40 of the k-th smallest are kept until the end, so every leaf whose
// rounded root equals the k-th distance is ranked too.
//
// Below the scan itself: the choice, once per run of queries, between the
// scan and the tree's search (nearest_nodes_by_scan, k_nearest_scan), and
// the scanned batches of a loop that takes its points one at a time
// (k_nearest_batches).
//
// Applies to trees with dense rows and a kernel whose distance is the dot
// product's (LINEAR, RBF) that branch at least once, and to queries whose
// elements are finite and strictly ascending; `usable` and `serves` say so.
// The rows are copied (D + 1 doubles a leaf, in blocks of kLanes leaves
// interleaved by entry), so the object owns its memory and only reads the
// tree, which must outlive it unchanged. Read-only after construction:
// threads may scan with one object at once.
#include <memory>
#include <vector>

struct cover_tree;
struct tree_search;
struct ct_node;
struct sparse_feature;

// One leaf of a k-nearest answer.
struct scanned_leaf {
  const ct_node* node;  // the leaf (its points are coincident)
  double dist;          // its distance to the query, as the searches compute it
};

class leaf_scan {
 public:
  // Rows of one block, side by side.
  static constexpr int kLanes = 8;

  explicit leaf_scan(const cover_tree* ct);

  bool usable() const { return width_ > 0; }
  // Whether a query can be scanned (finite, strictly ascending elements).
  bool serves(const sparse_feature* v) const;

  // The nearest leaf of each of queries[0..n), every one served and with
  // its self value set, into nearest[0..n); null for a query whose every
  // distance is at least the largest float, which the level search answers.
  void nearest(const sparse_feature* const* queries, int n, const ct_node** nearest) const;

  // Whether k_nearest ranks v (its self value set): served, and small
  // enough (self value below 1e150, as every row's) that no product or
  // sum overflows, so every t is finite.
  bool ranks(const sparse_feature* v) const;

  // The min(k, leaves()) nearest leaves (k >= 1) of each of queries[0..n),
  // every one ranked (ranks), nearest first, equal distances in tree order, into
  // nearest[j * k ..]; their number into found[j].
  void k_nearest(const sparse_feature* const* queries, int n, int k, scanned_leaf* nearest,
                 int* found) const;

  // Distances computed by one query: one a leaf.
  long leaves() const { return static_cast<long>(leaves_.size()); }

 private:
  int width_ = 0;                 // D; 0 when not usable
  std::vector<const ct_node*> leaves_;  // in tree order
  std::vector<double> blocks_;    // block b: for entry k = 0..D, kLanes values of
                                  // leaves kLanes*b.. (entry D the self value);
                                  // padding lanes have self value +inf
  double largest_self_ = 0;       // largest self value of a row
};

// Whether the tree's own searches cost more than scans of every leaf, judged
// from the distances that `searched` tree searches computed in all: a tree
// distance fetches its node and row from anywhere in memory, while a scan
// reads rows in order, several at once: one tree distance costs about as
// much as ten leaves of a scan (measured on 10-D data; docs/searches.md).
bool scan_beats_search(const cover_tree* ct, long searched_distances, int searched);

// The nearest node of each of points[0..n) as nearest_node gives it, or null
// where the caller's own search is to answer: the first few points are
// searched on `probe` (a state of ct's tree), and when their distances say a
// scan pays (scan_beats_search), the others that the scan serves are scanned
// in batches on the threads of an ordered loop. Sets the self value of every
// point it answers. All null where the tree has no use for a scan.
std::vector<const ct_node*> nearest_nodes_by_scan(const cover_tree& ct, tree_search& probe,
                                                  sparse_feature* const* points, int n);

// A run's k-nearest queries, answered a batch of points at a time by a scan
// where the tree prunes poorly. Built once per run over `points` (which it
// only refers to, as it does to the tree; both outlive it): the first few
// points are searched with knn_candidates on `probe` to judge whether a scan
// pays (scan_beats_search); those probe points and any point the scan does
// not rank are left to the caller's search. Sets the self value of every
// point it answers. Read-only after construction: threads answer their
// batches with one object at once.
class k_nearest_scan {
 public:
  k_nearest_scan(const cover_tree& ct, tree_search& probe, sparse_feature* const* points, int n, int k);

  // Whether any point is to be scanned.
  bool active() const { return active_; }

  // The answers for points[first .. first + count): for each, its k nearest
  // leaves as leaf_scan::k_nearest ranks them (found[j] of them from
  // nearest[j * k]), or found[j] = -1 where the search is to answer.
  void answer(int first, int count, std::vector<scanned_leaf>* nearest, std::vector<int>* found) const;

  int k() const { return k_; }

 private:
  leaf_scan scan_;
  sparse_feature* const* points_;
  int k_;
  int probed_ = 0;  // points[0 .. probed_) are the search's
  bool active_ = false;
  std::vector<char> ranked_;  // per point: the scan answers it (none of the probe's)
};

// The answers of a k_nearest_scan for the points of a parallel loop that
// asks for one point at a time, in any order and on any thread: the batch
// of kBatch points holding point i is scanned once, by the first thread
// that asks for one of its points, and released when each of its points has
// been taken once (the points no thread of this process asks for, as in an
// MPI job, stay until the object goes). One object per loop; it refers to
// the scan, which outlives it.
class k_nearest_batches {
 public:
  static constexpr int kBatch = 64;

  k_nearest_batches(const k_nearest_scan& scan, int n);
  ~k_nearest_batches();

  // Point i's k nearest leaves as the scan ranks them, or an empty list
  // with *found = -1 where the search is to answer. Each point once.
  std::vector<scanned_leaf> take(int i, int* found);

 private:
  struct batch;
  const k_nearest_scan& scan_;
  int n_;
  std::unique_ptr<batch[]> batches_;
};
