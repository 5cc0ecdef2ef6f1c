#pragma once
// The kNN classifier: a cover tree over a training set and the vote rules
// that turn the labels of a query's neighbours into a predicted value.
#include <functional>
#include <memory>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/leaf_scan.h"
#include "covertree/thread_searches.h"
#include "data/ordered_tasks.h"
#include "covertree/tree_search.h"
#include "data/sample_set.h"
#include "local/lkm_param.h"

// Holds, without owning them, the run's parameters and the training set;
// owns the cover tree built over the set, a search state of its own and the
// label list of one query.
struct knn_classifier {
  lkm_param* lkm;                // run parameters: K, relaxation, silent, knn_strategy
  const sample_set* train;       // training set; its vectors get their self values set
  std::unique_ptr<cover_tree> ct;       // the tree; null until build()
  std::unique_ptr<tree_search> search;  // the queries' own state over ct; null until build()
                                        // and after release_own_search()
  double* labels = nullptr;      // room for the k labels of one query
  int label_room = 0;            // entries in labels: k, or fewer for a small set

  knn_classifier(lkm_param* lkm, const sample_set* train);
  ~knn_classifier();
  knn_classifier(const knn_classifier&) = delete;
  knn_classifier& operator=(const knn_classifier&) = delete;

  // Builds the tree over the whole training set (progress unless silent).
  void build();
  // The same build over `set` (the classifier's training set) for queries
  // only (add_points_for_queries): the tree's point table takes its x and y
  // arrays over and has no point ranks. set keeps its count and vectors,
  // its x and y are null after.
  void build_taking_arrays(sample_set* set);

  // Every query below searches ct on `search` with `labels` as its label
  // room, or, in the forms with a `query` argument, on that search state of
  // ct (one per thread of a parallel loop) with its own room for label_room
  // labels.
  struct query {
    tree_search* search;
    double* labels;
  };
  // The classifier's own state, made again on first use after
  // release_own_search.
  query own_query() {
    if (!search) search = std::make_unique<tree_search>(*ct, cache_mode::per_query);
    return {search.get(), labels};
  }
  // Frees the own state (a distance cache of the whole tree) while the
  // queries run on states of their own (each_point_in_parallel).
  void release_own_search() { search.reset(); }

  // The plurality label of the points of x's nearest node.
  double nearest_node_label(sparse_feature* x) { return nearest_node_label(own_query(), x); }
  double nearest_node_label(query q, sparse_feature* x);

  // The labels of x's k nearest training points, nearest first (equal
  // distances in the candidate set's order), into `labels`; returns how many
  // were taken (all points of the tree when it holds fewer than k).
  int k_labels(sparse_feature* x) { return k_labels(own_query(), x); }
  int k_labels(query q, sparse_feature* x);

  // The nearest node of each point of `points` when a scan of the tree's
  // leaves (covertree/leaf_scan.h) answers them faster than the tree's
  // search, which the first few points, searched in the tree, tell; null
  // entries are left to the search. For k = 1 only (otherwise all null).
  // Sets every point's self value. The same nodes as nearest_node.
  std::vector<const ct_node*> scanned_nearest(const sample_set* points);
  // The value of x in test mode for k = 1, given its nearest node.
  double nearest_label(const ct_node* node) const;

  // For k > 1: the scan that answers the k-nearest queries of `points`
  // (covertree/leaf_scan.h), judged on the first few points, searched in
  // the tree on `search`; inactive where the tree's search is faster.
  std::unique_ptr<k_nearest_scan> k_scan(sparse_feature* const* points, int n);
  // The value of a point in test mode from its `found` nearest leaves as
  // the scan ranks them: the same labels, in the same order, as k_labels
  // takes from the tree's candidates, and the same vote.
  double scanned_value(const scanned_leaf* leaves, int found) const;

  // The value of x in test mode: k = 1 the nearest node's plurality label;
  // otherwise the strategy over the k labels (majority 0, positive count 1,
  // -1 for any other strategy).
  double test_value(sparse_feature* x) { return test_value(own_query(), x); }
  double test_value(query q, sparse_feature* x);

  // The value of x in cross-validation, where k = 1 follows the strategy too
  // (strategy 1: 1 when the plurality label is 1, else 0).
  double fold_value(sparse_feature* x) { return fold_value(own_query(), x); }
  double fold_value(query q, sparse_feature* x);

  // fold_value of each of `points` into values[0..n) on the threads of an
  // ordered loop, from a scan of the leaves where it answers faster.
  void fold_values(const std::vector<sparse_feature*>& points, double* values);

 private:
  void build_over(const sample_set* set, sample_set* taken);
};

// Points per parallel task of each_point_in_parallel: enough to outweigh a
// task's bookkeeping.
constexpr int knn_points_per_task = 64;

// each(q, i) for i in 0 .. n-1 on the threads of an ordered loop, each
// thread searching clf's tree on its own state with its own label room; each
// leaves point i's value in values[i] and nothing else (in an MPI job the
// values are what travels).
template <class Each>
inline void each_point_in_parallel(knn_classifier& clf, int n, double* values, Each each) {
  thread_searches searches(*clf.ct, n);
  per_thread<std::vector<double>> rooms(n);
  run_ordered_blocks(n, knn_points_per_task, [&](int i) {
    std::vector<double>& room = rooms.get([&] {
      return std::make_unique<std::vector<double>>(clf.label_room > 0 ? clf.label_room : 1);
    });
    each(knn_classifier::query{&searches.here(), room.data()}, i);
  }, values);
}


// values[i] for i in 0 .. n-1, the points `scan` was made for, on the
// threads of an ordered loop, a batch of points to a task: from the scan's
// leaves (scanned_value) where it answers, else search_value(q, i) on the
// thread's own search state and label room. `progress` prints "Tested i"
// before every thousandth point, as test mode's loop does.
void values_by_scan(knn_classifier& clf, const k_nearest_scan& scan, int n, bool progress, double* values,
                    const std::function<double(knn_classifier::query, int)>& search_value);
