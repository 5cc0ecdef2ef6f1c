#pragma once
// Class grouping and fold splits over a sample set.
#include <vector>

#include "data/sample_set.h"

// The samples of a set ordered class by class. The class of a sample is its
// label truncated toward zero.
struct class_grouping {
  int nr_class = 0;        // number of distinct classes
  std::vector<int> label;  // class labels in order of first appearance
  std::vector<int> count;  // samples per class
  std::vector<int> start;  // first position of each class in perm
  std::vector<int> perm;   // sample positions, class by class, each class in set order
};

class_grouping group_by_label(const sample_set& set);

// A split of n samples into nfold folds: fold f is
// perm[fold_start[f] .. fold_start[f+1]-1]; fold_start[nfold] = n. The
// training part of fold f is perm[0 .. fold_start[f]-1] followed by
// perm[fold_start[f+1] .. n-1]. An nfold above n gives empty folds.
struct fold_split {
  std::vector<int> perm;
  std::vector<int> fold_start;  // nfold + 1 entries
};

// Shuffles every class (draws taken class by class, all before any fold is
// filled) and gives each fold about 1/nfold of every class, classes in class
// order inside a fold. nfold must be >= 1.
fold_split stratified_folds(const sample_set& set, int nfold);

// A shuffled permutation of 0..n-1 cut into folds at f*n/nfold.
fold_split shuffled_folds(int n, int nfold);
