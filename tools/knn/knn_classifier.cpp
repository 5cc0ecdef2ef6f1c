#include "tools/knn/knn_classifier.h"

#include <cstdlib>

#include "covertree/label_vote.h"
#include "covertree/queries.h"
#include "data/alloc.h"

knn_classifier::knn_classifier(lkm_param* lkm_, const sample_set* train_)
    : lkm(lkm_), train(train_) {}

knn_classifier::~knn_classifier() {
  delete ct;
  std::free(labels);
}

void knn_classifier::build() {
  ct = new cover_tree(lkm->param, lkm->relaxation, 0, lkm->silent);
  ct->K = lkm->K;
  ct->KP = lkm->KP;
  add_points(ct, train);
  // k labels cannot outnumber the training points.
  label_room = lkm->K < train->count ? lkm->K : train->count;
  labels = alloc_array<double>(label_room, "labels");
}

double knn_classifier::nearest_node_label(sparse_feature* x) {
  prepare_query(ct, x);
  const ct_node* node = nearest_node(ct, x, ct->tree);
  return node_plurality_label(node, ct->tree->prob->y);
}

int knn_classifier::k_labels(sparse_feature* x) {
  prepare_query(ct, x);
  const node_set* set = knn_candidates(ct, x, lkm->K);
  return nearest_candidate_labels(ct, set, label_room, labels);
}

double knn_classifier::test_value(sparse_feature* x) {
  if (lkm->K == 1) return nearest_node_label(x);
  switch (lkm->knn_strategy) {
    case 0: return majority_label(labels, k_labels(x));
    case 1: return positive_count(labels, k_labels(x));
    default: return -1;
  }
}

double knn_classifier::fold_value(sparse_feature* x) {
  if (lkm->knn_strategy != 0 && lkm->knn_strategy != 1) return -1;
  if (lkm->K == 1) {
    const double label = nearest_node_label(x);
    if (lkm->knn_strategy == 0) return label;
    return label == 1 ? 1 : 0;
  }
  const int n = k_labels(x);
  return lkm->knn_strategy == 0 ? majority_label(labels, n) : positive_count(labels, n);
}
