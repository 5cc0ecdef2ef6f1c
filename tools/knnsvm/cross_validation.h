#pragma once
// Cross-validation of KelmoSVM, for one setting (-v n) or a grid of them
// (-N, -C, -G): every held-out point of a fold is classified, for every
// cell, by an SVM trained on its k nearest points of the fold's training
// part, exactly as a testing point is classified by a run with the cell's
// values.
//
// The folds are stratified and drawn by the caller before anything is
// trained; every cell is judged on the same folds. A fold builds one tree
// for all cells (its distance is the input-space one for the linear and RBF
// kernels, which C and gamma leave alone); a held-out point's neighbourhood
// is searched once per K and serves every C x gamma cell of that K. The held-out points of a fold run in
// parallel, each on its own query view and selector, and nothing draws
// (KelmoSVM has no probability estimates), so the predictions are the same
// at any thread count. The engine is silenced for the trainings.
#include <vector>

#include "data/folds.h"
#include "data/sample_set.h"
#include "data/svm_settings.h"
#include "local/grid_search.h"
#include "local/lkm_param.h"

// Every cell's prediction for every sample of train (in dataset order), a
// row per cell. `settings` gives everything but C and gamma; a cell's gamma
// at or below zero asks, with the RBF kernel, for the estimate at quantile
// minus that value on the neighbourhood. lkm gives relaxation. On return every
// vector's sentinel carries its dataset position again.
std::vector<std::vector<double>> knnsvm_cross_validation(const sample_set* train,
                                                         const svm_settings& settings,
                                                         const lkm_param& lkm,
                                                         const std::vector<grid_cell>& cells,
                                                         const fold_split& folds);
