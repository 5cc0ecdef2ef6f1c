#pragma once
// Cutting the training set into overlapping local problems.
//
// A local problem (cover_tree.h) holds the K nearest training points of a
// centre in rank order, as positions in the tree's point table; the first
// min(K, KP) of them are the points it may be responsible for. Each
// training point i of the tree's point table ends up assigned to exactly one
// problem: it lies at rank k_rank[i] of problem lpm_ind[i].
#include "data/sample_set.h"

struct cover_tree;
struct ct_node;
struct tree_search;
class exact_knn;

// Builds every local problem of a built tree, walking it level by level
// from the search start; a node becomes a centre only while it holds an
// unassigned point. Requires ct->K and ct->KP to be set. Searches on
// `search`, a state of this tree; the distance total it prints is the
// construction's and the state's.
//
// K above the number of training points is lowered to it and KP below 1 is
// raised to 1 (both written back into ct). After the call every point of
// the point table has 0 <= k_rank < KP and 0 <= lpm_ind < n_local_probs, with
// the smallest rank it reached and, among equal ranks, the problem created
// first. A point the walk could not assign (a node holding more than KP
// coincident points) joins the problem of an assigned point coincident with
// it, or else the problem where it has its best rank, with that rank.
//
// Grows ct->l_probs and ct->local_models together (new model slots null) and
// reuses ct->arr / ct->ddd as candidate storage. Prints the walk's progress
// lines unless ct->silent.
void createLocalProbs(cover_tree* ct, tree_search& search);

// Creates the local problem centred on `node` unless every point it holds is
// already assigned; assigns the problem's first min(K, KP) points by the
// smallest-rank / first-created rule.
// Searches with `exact` (the walk's exact search, whose distances are added
// to search.dist_count) or, when null, with the tree's level search on
// `search`: the same problem either way.
void build_local_problem(cover_tree* ct, tree_search& search, ct_node* node, exact_knn* exact = nullptr);

// The members of local problem p (which must not be released) as a sample
// set for training: their vectors and labels in rank order, read from the
// point table, with room for `extra_room` samples appended after them.
// Owns its x and y arrays, never the vectors; a model trained on it refers
// to the vectors only, so it outlives the set.
class problem_set {
 public:
  problem_set(const cover_tree* ct, int p, int extra_room = 0);
  problem_set(problem_set&& other) noexcept;
  ~problem_set();
  problem_set(const problem_set&) = delete;
  problem_set& operator=(const problem_set&) = delete;
  problem_set& operator=(problem_set&&) = delete;

  sample_set* get() { return &set_; }
  // Appends one sample within the room given at construction.
  void append(sparse_feature* x, double y);

 private:
  sample_set set_;
  int room_ = 0;
};
