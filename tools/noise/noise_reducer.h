#pragma once
// Editing a labelled dataset: flag the samples whose labels the models or
// neighbourhoods around them contradict, and write the dataset without them.
//
// Every method only sets flags (one byte per sample in input order, 1 =
// removed); the training data is never changed. Methods 0, 2 and 3 build a
// cover tree over the whole set and work on each sample's own neighbourhood:
// its K nearest other samples (whole tree nodes, so coincident samples come
// along; fewer when the tree holds fewer points).
#include <memory>
#include <string>
#include <vector>

#include "data/sample_set.h"
#include "local/lkm_param.h"

struct cover_tree;
class model_selector;

// The editing methods, chosen by Ostrel's -T (kept in lkm_param's
// score_all_inner).
enum editing_method {
  EDIT_KNN_SVM = 0,                  // an SVM trained on the neighbourhood predicts the sample
  EDIT_LOCAL_MACHINE = 1,            // the local models of the training tool ("TovuNR")
  EDIT_KNN_MAJORITY = 2,             // the neighbours' majority label
  EDIT_KNN_MAJORITY_SHRINKING = 3,   // the majority of every prefix of the neighbourhood
};

// The run object of one editing run.
//
// Ownership: `lkm` (with its settings) and `train` (with its vectors) are the
// caller's and outlive the object. It owns `ct` (built by methods 0, 2, 3;
// null before) and `selector`; `points` is the tree's point table (owned by
// the tree): every training sample in input order.
class noise_reducer {
 public:
  lkm_param* lkm;
  sample_set* train;
  std::string output_name;     // the edited dataset file
  sample_set* points = nullptr;
  std::unique_ptr<cover_tree> ct;            // null until a method builds it
  std::unique_ptr<model_selector> selector;  // measure 0; its buffer serves the gamma estimate

  noise_reducer(lkm_param* lkm, sample_set* train, std::string output_name);
  ~noise_reducer();
  noise_reducer(const noise_reducer&) = delete;
  noise_reducer& operator=(const noise_reducer&) = delete;
};

// Runs the method in lkm->score_all_inner; a number outside 0..3 runs
// nothing, prints nothing and writes nothing. Returns false only when the
// edited dataset (or its ".id" file) could not be written.
bool reduce_noise(noise_reducer* nr);

// The methods: each computes its flags, prints its summary line and writes
// the edited dataset ("%d samples removed" and "TovuNR removed %d samples."
// before the writer's line, "deleted %d" after it). Method 0 writes the ".id"
// side file, the others the "#" id comments. Return as reduce_noise.
bool edit_knn_svm(noise_reducer* nr);
bool edit_local_machine(noise_reducer* nr);
bool edit_knn_majority(noise_reducer* nr);
bool edit_knn_majority_shrinking(noise_reducer* nr);

// The flags alone, for the methods above (and for tests). Methods 0, 2, 3
// build nr->ct on the first call. Method 0 with selection_mode 1 and the
// linear or RBF kernel first selects C (and gamma) on selection_models drawn
// neighbourhoods and keeps them in the settings. It prints its per-sample lines
// unless silent and needs at least two samples (a message on standard error
// and exit status 1 otherwise: a lone sample has no neighbour to train on).
std::vector<char> knn_svm_flags(noise_reducer* nr);
std::vector<char> knn_majority_flags(noise_reducer* nr, bool shrinking);
// Method 1 trains a local machine over nr->train: a sample is removed when
// the local model of a problem whose first KP points hold it mispredicts it.
std::vector<char> local_machine_flags(noise_reducer* nr);
