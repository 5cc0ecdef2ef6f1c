#pragma once
// Command line of KelmoSVM.
#include <string>

#include "data/svm_settings.h"
#include "local/lkm_param.h"
#include "tools/common/option_reader.h"

// The three file names of a run. Cross-validation (-v without a grid)
// reads the training file alone; a grid search may leave out the others.
struct knnsvm_files {
  std::string train;   // training dataset
  std::string test;    // testing dataset; empty when none is read
  std::string output;  // output label file, one "%g" line per testing point
};

// Folds of a grid search without -v.
constexpr int knnsvm_search_default_folds = 5;

// The usage text, printed after every usage error.
extern const char* const knnsvm_usage_text;

// Fills both records with the tool's defaults, then reads the options and
// the three file names. `lkm.param` must point to `settings`. Prints nothing
// and never exits: a failure comes back as the outcome, for
// report_parse_failure with knnsvm_usage_text. Usage errors: an unknown
// letter, an option without value, a missing file name (a missing testing or
// output file carries its "missing" note for stdout). bad_value: k below 1, a
// negative relaxation, a kernel type other than 0, 1, 2, an -N value below
// 1. Beyond the usage text: -v n (n >= 2, else the usage error "n-fold
// cross validation: n must >= 2") cross-validates on the training file
// alone; -N, -C, -G (':'-separated K, C and gamma grids, into lkm's grids;
// any one given makes a grid search, the others left out being the one
// current value, and the folds 5 without -v). The grids belong to lkm.
parse_result parse_knnsvm_options(int argc, const char* const* argv, svm_settings& settings,
                                  lkm_param& lkm, knnsvm_files& files);

// Whether the parsed options ask for a grid search (-N, -C or -G given).
bool knnsvm_grid_search(const lkm_param& lkm);
