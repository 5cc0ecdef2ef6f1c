#pragma once
// Cutting the training set into overlapping local problems.
//
// A local problem (machine_model.h) holds the K nearest training points of
// a centre in rank order, as positions in the tree's point table; the first
// min(K, KP) of them are the points it may be responsible for. Each
// training point i of the tree's point table ends up assigned to exactly one
// problem: it lies at rank k_rank[i] of problem lpm_ind[i].
#include <cstdint>

#include "data/sample_set.h"
#include "local/machine_model.h"

struct ct_node;
struct tree_search;
class exact_knn;

// Builds every local problem of a built tree, walking it level by level
// from the search start; a node becomes a centre only while it holds an
// unassigned point. Requires m->K and m->KP to be set. Searches on
// `search`, a state of m's tree; the distance total it prints is the
// construction's and the state's.
//
// K above the number of training points is lowered to it and KP below 1 is
// raised to 1 (both written back into m). After the call every point of
// the point table has 0 <= k_rank < KP and 0 <= lpm_ind < n_local_probs, with
// the smallest rank it reached and, among equal ranks, the problem created
// first. A point the walk could not assign (a node holding more than KP
// coincident points) joins the problem of an assigned point coincident with
// it, or else the problem where it has its best rank, with that rank.
//
// Grows m's problems and local models together (new model slots null).
// Prints the walk's progress lines unless the tree is silent.
void createLocalProbs(machine_model* m, tree_search& search);

// One training point found near a local problem's center.
struct candidate {
  double dist;          // distance to the center
  int32_t ind;          // its position in the tree's point table
};

// The candidates of one centre at a time, reused for every centre of a
// cut: the room grows to the most candidates a centre ever had and never
// shrinks, so that after the first large centre nothing is allocated. Owns
// the array ("arr"), every candidate record it points to ("arr[i]") and the
// candidates' distances ("ddd"); their content is meaningless between
// centres.
class candidate_buffer {
 public:
  candidate_buffer() = default;
  ~candidate_buffer();
  candidate_buffer(const candidate_buffer&) = delete;
  candidate_buffer& operator=(const candidate_buffer&) = delete;

  // Room for at least `needed` candidates.
  void reserve(int needed);
  candidate** entries() { return entries_; }
  double* distances() { return distances_; }

 private:
  candidate** entries_ = nullptr;
  double* distances_ = nullptr;
  int capacity_ = 0;
};

// Creates the local problem centred on `node` unless every point it holds is
// already assigned; assigns the problem's first min(K, KP) points by the
// smallest-rank / first-created rule. Gathers the candidates in
// `candidates`. Searches with `exact` (the walk's exact search, whose
// distances are added to search.dist_count) or, when null, with the tree's
// level search on `search`: the same problem either way.
void build_local_problem(machine_model* m, tree_search& search, candidate_buffer& candidates,
                         ct_node* node, exact_knn* exact = nullptr);

// The members of local problem p (which must not be released) as a sample
// set for training: their vectors and labels in rank order, read from the
// point table, with room for `extra_room` samples appended after them.
// Owns its x and y arrays, never the vectors; a model trained on it refers
// to the vectors only, so it outlives the set.
class problem_set {
 public:
  problem_set(const machine_model* m, int p, int extra_room = 0);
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
