#include "tools/knn/knn_classifier.h"

#include <cstdlib>

#include "covertree/label_vote.h"
#include "covertree/leaf_scan.h"
#include "covertree/queries.h"
#include "data/alloc.h"

knn_classifier::knn_classifier(lkm_param* lkm_, const sample_set* train_)
    : lkm(lkm_), train(train_) {}

knn_classifier::~knn_classifier() {
  search.reset();
  std::free(labels);
}

void knn_classifier::build() {
  ct = std::make_unique<cover_tree>(lkm->param, lkm->relaxation, lkm->silent);
  add_points(ct.get(), train);
  search = std::make_unique<tree_search>(*ct);
  // k labels cannot outnumber the training points.
  label_room = lkm->K < train->count ? lkm->K : train->count;
  labels = alloc_array<double>(label_room, "labels");
}

std::vector<const ct_node*> knn_classifier::scanned_nearest(const sample_set* points) {
  if (lkm->K != 1) return std::vector<const ct_node*>(points->count, nullptr);
  return nearest_nodes_by_scan(*ct, *own_query().search, points->x, points->count);
}

std::unique_ptr<k_nearest_scan> knn_classifier::k_scan(const sample_set* points) {
  return std::make_unique<k_nearest_scan>(*ct, *own_query().search, points->x, points->count, label_room);
}

double knn_classifier::scanned_value(const scanned_leaf* leaves, int found) const {
  // The ranked leaves' points, each leaf's in its order, up to label_room:
  // what visit_nearest_points takes from the tree's ranked candidates.
  std::vector<double> room(label_room > 0 ? label_room : 1);
  const double* y = ct->tree->prob->y;
  int taken = 0;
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

double knn_classifier::test_value(query q, sparse_feature* x) {
  if (lkm->K == 1) return nearest_node_label(q, x);
  switch (lkm->knn_strategy) {
    case 0: return majority_label(q.labels, k_labels(q, x));
    case 1: return positive_count(q.labels, k_labels(q, x));
    default: return -1;
  }
}

double knn_classifier::fold_value(query q, sparse_feature* x) {
  if (lkm->knn_strategy != 0 && lkm->knn_strategy != 1) return -1;
  if (lkm->K == 1) {
    const double label = nearest_node_label(q, x);
    if (lkm->knn_strategy == 0) return label;
    return label == 1 ? 1 : 0;
  }
  const int n = k_labels(q, x);
  return lkm->knn_strategy == 0 ? majority_label(q.labels, n) : positive_count(q.labels, n);
}
