#pragma once
// The local-machine parameter record: one per run, filled by each tool's
// option parser and read by the cover tree users and the local machine.
#include "data/svm_settings.h"

// Plain record, allocated by the tool's main routine (label "lkm_param") and
// alive until the process ends. Defaults are the training tool's; every
// field has a defined value even where the training tool leaves it alone.
// Model selection overwrites K and KP here, and C and gamma in *param.
struct lkm_param {
  int nfold = -1;                  // -v: cross-validation folds; below 2: train and save
  int K = 1000;                    // -K: points per local problem
  int KP = 250;                    // assignment size K'; after parsing always K * P truncated
  svm_settings* param = nullptr;   // the global SVM settings; local models train on copies
  char output_name[1024] = {0};    // output file of the noise-reduction tools
  int relaxation = 1;              // -R: relaxation handed to the cover tree
  int score_all_inner = 0;         // model selection scores all KP inner points when 1, the
                                   // nearest KP/2 otherwise; the noise tools keep their
                                   // editing method here too
  bool conservative = false;       // option flag of the noise-reduction tools
  double* c_grid = nullptr;        // -C: C values for model selection
  int c_grid_count = 0;            // number of values in c_grid
  double* g_grid = nullptr;        // -G: gamma values; negative: estimate locally with
                                   // this quantile
  int g_grid_count = 0;            // number of values in g_grid
  int* k_grid = nullptr;           // -N: K values for model selection
  int k_grid_count = 0;            // number of values in k_grid
  bool silent = false;             // -S 1: no progress output
  int knn_strategy = 0;            // -s of the kNN tool: the vote rule
  int add_positives = 0;           // -u 1: every local model also trains on all samples
                                   // labelled 1
  double kp_fraction = 0.5;        // -P: P, with KP = K * P
  int selection_mode = 0;          // -L: 0 none, 1 local selection of C, G and K before the
                                   // local problems, 2 selection of C and G in every problem
  int selection_models = 0;        // -M: sampled neighbourhoods used by model selection
  double balance_threshold = 0.33; // -T: initial class-balance threshold of the sampling
  int selection_measure = 0;       // -O: measure maximised by model selection (0..3)
  int cv_measure = 0;              // -E: report after cross-validation: below 4 the RESULT
                                   // block, 4 the lift block, above 4 nothing
};
