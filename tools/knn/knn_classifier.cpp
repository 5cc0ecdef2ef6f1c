/*
 * Builds a cover tree over a training set and turns the labels of a query's nearest points into
 * one value. Answers come by one of two roads, a search in the tree or a scan of its leaves, and
 * both end in the same vote functions. A build has to come before any query, because it makes the
 * tree, the search state and the label room that the queries use. Parallel loops hand each thread
 * its own search state and label room through the query argument, while the tree itself is shared.
 */
#include "tools/knn/knn_classifier.h"

#include <algorithm>
#include <cstdlib>

#include "covertree/label_vote.h"
#include "covertree/leaf_scan.h"
#include "covertree/queries.h"
#include "data/alloc.h"
#include "data/task_output.h"

knn_classifier::knn_classifier(lkm_param* lkm_, const sample_set* train_)
    : lkm(lkm_), train(train_) {}

// The search state was made over the tree, so it goes while the tree still stands. Before a build
// labels is null, which std::free accepts.
knn_classifier::~knn_classifier() {
  search.reset();
  std::free(labels);
}

void knn_classifier::build() { build_over(train, nullptr); }

void knn_classifier::build_taking_arrays(sample_set* set) { build_over(set, set); }

// taken is null or the same set as `set`; when given, the tree takes over that set's x and y, so
// later code must not read train->x or train->y.
void knn_classifier::build_over(const sample_set* set, sample_set* taken) {
  train = set;
  ct = std::make_unique<cover_tree>(lkm->param, lkm->relaxation, lkm->silent);
  if (taken != nullptr)
    add_points_for_queries(ct.get(), taken);
  else
    add_points(ct.get(), set);
  // Each query vector of the classifier's own searches is searched in one
  // run (a prediction call forgets the cache first).
  search = std::make_unique<tree_search>(*ct, cache_mode::per_query);
  // k labels cannot outnumber the training points.
  label_room = lkm->K < train->count ? lkm->K : train->count;
  // With K = 10 and 4 training points the room is 4 entries.
  labels = alloc_array<double>(label_room, "labels");
}

std::vector<const ct_node*> knn_classifier::scanned_nearest(const sample_set* points) {
  // One null per point keeps the result indexable by point for every K; a null tells the caller to
  // search that point itself.
  if (lkm->K != 1) return std::vector<const ct_node*>(points->count, nullptr);
  return nearest_nodes_by_scan(*ct, *own_query().search, points->x, points->count);
}

// The scan is asked for label_room neighbours, not K, so a K above the training count is already
// cut down. own_query() makes the search state again if it was released.
std::unique_ptr<k_nearest_scan> knn_classifier::k_scan(sparse_feature* const* points, int n) {
  return std::make_unique<k_nearest_scan>(*ct, *own_query().search, points, n, label_room);
}

double knn_classifier::scanned_value(const scanned_leaf* leaves, int found) const {
  // The ranked leaves' points, each leaf's in its order, up to label_room:
  // what visit_nearest_points takes from the tree's ranked candidates.
  std::vector<double> room(label_room > 0 ? label_room : 1);
  // Labels are read through the tree because the training set's own y is null after
  // build_taking_arrays.
  const double* y = ct->tree->prob->y;
  int taken = 0;
  // With label_room 5 and leaves of 3, 1 and 4 points, the first two leaves give 4 labels and the
  // third only its first one.
  for (int j = 0; j < found && taken < label_room; ++j)
    for (int t = 0; t < leaves[j].node->point_count && taken < label_room; ++t)
      room[taken++] = y[leaves[j].node->ind()[t]];
  switch (lkm->knn_strategy) {
    case 0: return majority_label(room.data(), taken);
    case 1: return positive_count(room.data(), taken);
    default: return -1;
  }
}

double knn_classifier::nearest_label(const ct_node* node) const {
  return node_plurality_label(node, ct->tree->prob->y);
}

double knn_classifier::nearest_node_label(query q, sparse_feature* x) {
  prepare_query(*ct, *q.search, x);
  const ct_node* node = nearest_node(*ct, *q.search, x);
  return node_plurality_label(node, ct->tree->prob->y);
}

int knn_classifier::k_labels(query q, sparse_feature* x) {
  prepare_query(*ct, *q.search, x);
  const node_set* set = knn_candidates(*ct, *q.search, x, lkm->K);
  return nearest_candidate_labels(*ct, *q.search, set, label_room, q.labels);
}

// For K = 1 the strategy is not consulted: a nearest label of 3 under strategy 1 gives 3 here but
// 0 in fold_value.
double knn_classifier::test_value(query q, sparse_feature* x) {
  if (lkm->K == 1) return nearest_node_label(q, x);
  switch (lkm->knn_strategy) {
    // k_labels fills q.labels while the arguments are evaluated, so the vote starts on the
    // finished list.
    case 0: return majority_label(q.labels, k_labels(q, x));
    case 1: return positive_count(q.labels, k_labels(q, x));
    default: return -1;
  }
}

double knn_classifier::fold_value(query q, sparse_feature* x) {
  // An unknown strategy is turned away before any search, for K = 1 too.
  if (lkm->knn_strategy != 0 && lkm->knn_strategy != 1) return -1;
  if (lkm->K == 1) {
    const double label = nearest_node_label(q, x);
    if (lkm->knn_strategy == 0) return label;
    return label == 1 ? 1 : 0;
  }
  const int n = k_labels(q, x);
  return lkm->knn_strategy == 0 ? majority_label(q.labels, n) : positive_count(q.labels, n);
}

void knn_classifier::fold_values(const std::vector<sparse_feature*>& points, double* values) {
  const int n = static_cast<int>(points.size());
  if (lkm->K != 1) {
    const std::unique_ptr<k_nearest_scan> scan = k_scan(points.data(), n);
    // An inactive scan, like K = 1, falls through to the tree searches below.
    if (scan->active()) {
      values_by_scan(*this, *scan, n, false, values, [&](query q, int j) { return fold_value(q, points[j]); });
      return;
    }
  }
  each_point_in_parallel(*this, n, values, [&](query q, int j) { values[j] = fold_value(q, points[j]); });
}

void values_by_scan(knn_classifier& clf, const k_nearest_scan& scan, int n, bool progress, double* values,
                    const std::function<double(knn_classifier::query, int)>& search_value) {
  constexpr int kBatch = 64;
  // A task's whole result, as it travels between the processes of a job.
  struct batch_values {
    double v[kBatch];
  };
  // Rounds up: 130 points make 3 batches, the last with 2 points, and no points make none.
  const int batches = (n + kBatch - 1) / kBatch;
  std::vector<batch_values> results(batches);
  thread_searches searches(*clf.ct, batches);
  per_thread<std::vector<double>> rooms(batches);
  run_ordered_blocks(batches, 1, [&](int b) {
    const int first = b * kBatch, count = std::min(kBatch, n - first);
    std::vector<scanned_leaf> nearest;
    std::vector<int> found;
    scan.answer(first, count, &nearest, &found);
    for (int j = 0; j < count; ++j) {
      const int i = first + j;
      if (progress && i % 1000 == 0) {
        out_printf("Tested %d\n", i);
        out_flush();
      }
      // A negative found means the scan left this point to the search. Each point owns scan.k()
      // slots in nearest, so with k = 5 point 2 of the batch starts at slot 10.
      if (found[j] >= 0) {
        results[b].v[j] = clf.scanned_value(nearest.data() + static_cast<std::size_t>(j) * scan.k(), found[j]);
        continue;
      }
      std::vector<double>& room = rooms.get([&] {
        return std::make_unique<std::vector<double>>(clf.label_room > 0 ? clf.label_room : 1);
      });
      results[b].v[j] = search_value(knn_classifier::query{&searches.here(), room.data()}, i);
    }
  }, results.data());
  // Values are unpacked only after the loop has finished: point 130 sits in batch 2, slot 2.
  for (int i = 0; i < n; ++i) values[i] = results[i / kBatch].v[i % kBatch];
}
