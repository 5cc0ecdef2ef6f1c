#pragma once
// The run object of the local kernel machine and its auxiliary selector.
//
// A local_machine carries one training run (or one cross-validation fold):
// the parameters, the training set, the trained model (the cover tree with
// its local problems and local models, machine_model.h), and the model_selector whose buffer the gamma estimate
// uses. Training (train_local.h), cross-validation (cross_validation.h),
// local problems (local_problems.h), the gamma estimate (gamma.h) and
// prediction (local_predict.h) are free functions over these objects.
#include <memory>

#include "data/sample_set.h"
#include "local/lkm_param.h"

struct cover_tree;
struct machine_model;
struct tree_search;

// Pairs the gamma estimate can sample at most: 70 sampled points give
// 70*69/2 = 2415 pairs; sets of 70..139 points can give more and are cut here.
constexpr int dist_buf_size = 4900;

// Auxiliary object of gamma estimation and model selection.
//
// Invariant: dist_buf holds dist_buf_size doubles from construction to
// destruction. It is reused by every estimate and never cleared, so the
// estimate allocates nothing per call. Not copyable: it owns the buffer.
class model_selector {
 public:
  int measure;       // measure selector handed to evaluate_predictions when a setting is scored
  int folds = 10;    // folds of the inner cross-validation of model selection
  double* dist_buf;  // dist_buf_size doubles, label "dist_buf"; owned

  explicit model_selector(int measure);
  ~model_selector();
  model_selector(const model_selector&) = delete;
  model_selector& operator=(const model_selector&) = delete;
};

// The object of one training run or one fold.
//
// Ownership: `lkm` and `train` (with its vectors) are the caller's and must
// outlive the machine: local models hold training vectors as support
// vectors. Training frees train's x and y only when keep_dataset_arrays is
// cleared. The machine owns `positives` (its arrays, not the vectors),
// `selector` and `model` (made by train_local_models); the model in turn
// owns the tree with its point table, the local problems and the local
// models. `prob` is the
// tree's point table, not owned here.
//
// Lifecycle: constructed (no model) -> trained once
// (train_local_models: model set, every point of prob has k_rank >= 0 and
// lpm_ind >= 0, one model per local problem, the problems kept unless
// keep_problems is false) -> destroyed.
class local_machine {
 public:
  lkm_param* lkm;            // the run's parameters; not owned
  sample_set* train;         // the training set; not owned
  sample_set* positives;     // add_positives 1: the samples labelled exactly 1, in dataset
                             // order (count, y, x only); null otherwise; owned
  sample_set* prob;          // the tree's point table once trained; null before; not owned
  std::unique_ptr<machine_model> model;  // the tree, problems and models; null until training
  // The machine's own searches over the model's tree (model selection,
  // local problems, predictions through the machine), continuing the
  // construction's caches; null until training and once keep_search_room is cleared and
  // the problems are built. Destroyed before the model.
  std::unique_ptr<tree_search> search;
  std::unique_ptr<model_selector> selector;  // made with lkm->selection_measure
  // Whether the local problems outlive training. Without, each problem's
  // ids are freed once its model is trained for good (its slot in
  // the model's problems becomes null): the programs that only write or use the
  // models need them no longer (a position for each of K members of every
  // problem). The noise tools read them afterwards.
  bool keep_problems = true;
  // Whether the searches keep their room (the tree's index, its rows and
  // the machine's search state) once the local problems are built.
  // Without, it is given back before the SVMs are trained
  // (release_search_room), so that the models grow into it; later searches
  // on new states still give the same answers, only slower. For programs
  // that search no more after training.
  bool keep_search_room = true;
  // Whether the training set keeps its x and y arrays. Without, they are
  // freed (and nulled, so that free_dataset frees nothing twice) as soon as
  // the tree's point table holds its copies of them; `count` and the vectors
  // stay. The positives are collected before that, at construction. For
  // programs that read neither array after training (cross-validation reads
  // both: it keeps them).
  bool keep_dataset_arrays = true;

  // Builds no tree. With lkm->add_positives == 1 collects the positive
  // subset (possibly empty: count 0).
  local_machine(lkm_param* lkm, sample_set* train);
  // Frees the selector, the search state, then the model with everything
  // it owns, then the positive subset.
  ~local_machine();
  local_machine(const local_machine&) = delete;
  local_machine& operator=(const local_machine&) = delete;
};
