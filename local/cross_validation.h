#pragma once
// Stratified n-fold cross-validation of the local machine.
#include <vector>

#include "local/local_machine.h"

// The training part of a fold: train's samples perm[0 .. begin-1], then
// perm[end .. n-1], as a set owning its x and y arrays (labels
// "subprob.x", "subprob.y"; free them with free()). Its k-th vector gets the
// sentinel -k, so that ids read back from the fold's tree are positions in
// the fold's point table.
sample_set fold_training_part(const sample_set* train, const std::vector<int>& perm, int begin,
                              int end);

// Splits lm->train into lkm.nfold stratified folds (drawn from the
// process-wide generator before any fold is trained), trains a full local
// machine on each training part and predicts the held-out fold with it.
// Prints the fold banners (unless silent) and each fold's report (always).
// Returns one value per training sample in dataset order: the predicted
// label, or the probability of label 1 when the global settings ask for
// probability estimates. The caller frees the array with free().
//
// The sentinels of the training vectors are renumbered per fold and keep
// the last fold's numbering on return.
double* cross_validate_local(local_machine* lm);
