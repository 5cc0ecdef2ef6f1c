#pragma once
// Votes over the labels of neighbours, shared by the kNN tool and the
// predictor's center vote.
#include "covertree/cover_tree.h"
#include "covertree/queries.h"

// The nearest points of a k-nearest candidate set. A candidate set holds the
// k nearest points and more, in tree order, so a vote over its first points
// would count points that are not the nearest: the points are ranked by
// their distance to the query first.

// Ranks the members of `set`, the result of the last knn_candidates(ct, s, v, .)
// search on s, by the distances that search computed (no distance is
// computed here); equal distances keep the set's order. Afterwards sorted_node(s, j),
// j below the returned count, is the j-th nearest member, and the points of
// those members, each node's in its own order, begin with the k nearest
// points of the set (all of them when it holds fewer). A node's points are
// coincident, so they share its distance. Uses the state's neighbors and
// ranked_nodes buffers. A null or empty set (count <= 0) gives 0.
int rank_candidates(tree_search& s, const node_set* set, int k);

// Calls take(node, t) for the k nearest points of `set` (node->x[t]), nearest
// first, as ranked by rank_candidates; returns how many were visited: k, or
// every point of a set that holds fewer.
template <class Take>
int visit_nearest_points(tree_search& s, const node_set* set, int k, Take&& take) {
  const int ranked = rank_candidates(s, set, k);
  int taken = 0;
  for (int j = 0; j < ranked && taken < k; ++j) {
    const ct_node* node = sorted_node(s, j);
    for (int t = 0; t < node->point_count && taken < k; ++t, ++taken) take(node, t);
  }
  return taken;
}

// The labels (from the tree's point table) of the k nearest points of `set`
// into labels[0..k-1], nearest first; returns how many were written.
int nearest_candidate_labels(const cover_tree& ct, tree_search& s, const node_set* set, int k,
                             double* labels);

// The most frequent label among the points of `node` (labels[ind[j]] for
// each held point, in the node's order); equal counts go to the label seen
// first. A one-point node gives its label.
double node_plurality_label(const ct_node* node, const double* labels);

// Plurality vote over k labels (nearest first): the most frequent label, a
// tie going to the tied label that comes first. With two classes this is
// the majority with even ties to the first label. -1 for an empty list.
double majority_label(const double* labels, int k);

// Number of the k labels equal to 1.
double positive_count(const double* labels, int k);
