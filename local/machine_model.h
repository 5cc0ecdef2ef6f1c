#pragma once
// The local kernel machine as a model file holds it: the cover tree over
// the training points, the local problems cut from it and one SVM trained on
// each, with the sizes and the retrieval mode that route a point to its
// model. The tree knows nothing of problems or models; this record joins
// them to it.
//
// A local problem holds the (at most K) training points nearest its centre,
// in rank order (distance to the centre, then position), as positions in the
// tree's point table. Invariant: every ids[m] is a valid position in
// tree->tree->prob (0 <= ids[m] < prob->count), so member m is
// prob->x[ids[m]] with label prob->y[ids[m]]. Four bytes a member, where a
// vector pointer and a label took sixteen: every problem is alive at once
// at the end of their construction. Whoever needs the members' vectors and
// labels as a sample set builds it from the ids (problem_set,
// local_problems.h).
//
// Ownership: the record owns the tree, every problem (its ids and record),
// every model, and stored_points with its vectors (read from a model file,
// nothing else frees them; every support vector of a loaded model points
// into them). It does not own the tree's settings (tree->param): a model
// file reader allocates them and its caller frees them after the record.
#include <cstdint>
#include <memory>

#include "covertree/cover_tree.h"
#include "data/sample_set.h"
#include "svm/trained_svm.h"

struct local_problem {
  int32_t count = 0;         // members
  int32_t* ids = nullptr;    // `count` point-table positions, nearest first
};

// The seed of model selection's neighbourhood draws.
constexpr int32_t default_selection_seed = 1982;

struct machine_model {
  std::unique_ptr<cover_tree> tree;        // the tree the problems are cut from
  sample_set* stored_points = nullptr;     // "pr_prob": the full point table of a model file
                                           // (owned with its vectors); null after a training
  int32_t seed = default_selection_seed;   // seed of model selection's neighbourhood draws
  local_problem** problems = nullptr;      // "l_probs": the local problems in creation order;
                                           // an entry is null once released
  trained_svm** local_models = nullptr;    // entry i trained on problems[i]; grown with it
  int32_t n_local_probs = 0;               // local problems built (or models read) so far
  int32_t K = 0;                           // points per local problem
  int32_t KP = 0;                          // assignment size
  int32_t retrieval_mode = 0;              // predictor's -T value; read by the model reader only

  // Takes ownership of `tree`.
  explicit machine_model(cover_tree* tree, int retrieval_mode = 0);
  // Frees the problems, the models, the tree, then the stored points (the
  // models and the tree's point table refer to their vectors).
  ~machine_model();
  machine_model(const machine_model&) = delete;
  machine_model& operator=(const machine_model&) = delete;

  // The tree's point table: every training point with its assignment
  // (k_rank, lpm_ind), or null before the tree is built.
  sample_set* points() const { return tree->tree != nullptr ? tree->tree->prob : nullptr; }

  // Appends a problem of `count` members (ids unset) and its empty model
  // slot; returns its index.
  int append_problem(int count);
  // Frees problem p (its ids and record) and nulls its slot; its model, if
  // any, stays. A released problem is released again without effect.
  void release_problem(int p);
  // Frees every problem and model and empties the lists: the tree is ready
  // for another cut (its points keep their assignment; the caller resets it).
  void clear_problems();
};
