#pragma once
// Training of the local machine: the cover tree over the whole training set,
// the local problems, and one SVM per local problem.
#include <vector>

#include "data/svm_settings.h"
#include "local/local_machine.h"

// Largest factor the automatic class weight gives class 1.
constexpr double max_auto_class_weight = 256;

// Counters of the shrinking policy over the models of one training call.
// Shrinking is switched off for the next model once more than half of the
// runs that shrank reported it useless; the first 16 models always keep it.
// A model trained without shrinking counts in neither counter, so once the
// policy fires it stays fired.
struct shrinking_policy {
  int done = 0;       // models trained so far
  int shrink_on = 0;  // of those, trained with shrinking on
  int warned = 0;     // of those, whose solver reported shrinking as useless

  bool fires() const {
    return done > 15 && shrink_on > 0 && static_cast<double>(warned) / shrink_on > 0.5;
  }
  // Counts one trained model by the settings it was trained with.
  void record(const svm_settings& s) {
    if (s.shrinking) {
      ++shrink_on;
      if (s.shrinking_warned) ++warned;
    }
    ++done;
  }
};

// Adapts the weight of class 1 to the balance of a local training set: with
// a negative first weight for label 1, the weight becomes
// min(n / npos * |weight|, 256), or 1 when fewer than two of the n labels are
// 1. Returns whether it applied (s has weights, the first one is negative and
// belongs to label 1).
bool auto_class_weight(svm_settings* s, const sample_set* training_set);

// Turns a constructed local machine into a trained one: builds lm->ct over
// lm->train (lm->prob is its point table), runs model selection when
// lkm.selection_mode asks for it, cuts the local problems and trains one SVM
// per problem with a locally estimated gamma (when the global gamma is
// negative and the kernel is rbf), the automatic class weight and the
// shrinking policy. Prints one progress line per model unless silent.
// Unless lm->keep_problems, each problem is released as soon as its model is
// committed. Called once per local_machine.
void train_local_models(local_machine* lm);

// The models of every local problem of lm->ct (built, problems kept), in
// problem order, trained as train_local_models trains them but with
// `global` as the global settings (a grid cell's C and gamma): models[p]
// receives problem p's model, owned by the caller. Releases each problem
// once its model is committed unless lm->keep_problems.
struct trained_svm;
void train_problem_models(const local_machine* lm, const svm_settings& global, trained_svm** models);

// K and KP grids of model selection for a training set of n_points: every
// K of lkm.k_grid limited to n_points, and its KP (K * kp_fraction,
// truncated).
struct selection_grids {
  std::vector<int> k;
  std::vector<int> kp;
};
selection_grids selection_grids_of(const lkm_param& lkm, int n_points);

// Model selection of a machine whose tree is built (lm->prob set), when
// lkm.selection_mode is not 0: draws neighbourhoods of the largest K of the
// grid (balance window: the first KP), as many as neighbourhoods_per_k
// gives the K with the fewest scored points (lkm.selection_models for the
// K with the most), and, for the
// linear kernel (gamma grid {1}) or the RBF kernel (lkm.g_grid), runs
// select_local_model, which writes C and gamma into *lkm.param and K, KP
// into lkm. The polynomial kernel only draws. Ends the program with a
// message and status 1 when the K grid is empty.
void run_model_selection(local_machine* lm);
