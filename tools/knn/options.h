#pragma once
// Command line of the kNN classifier.
#include <string>

#include "data/svm_settings.h"
#include "local/lkm_param.h"
#include "tools/common/option_reader.h"

struct kelmo_files {
  std::string train;    // training dataset
  std::string test;     // testing dataset (test mode only)
  std::string output;   // output label file (test mode only)
};

// Folds of a K grid search without -v.
constexpr int kelmo_search_default_folds = 5;

// The usage text, printed after every usage error.
extern const char* const kelmo_usage_text;

// Sets the tool's defaults in `settings` and `lkm` (lkm->param points to
// `settings`), then reads the options and file names. Prints nothing and
// never exits: a failure comes back as the outcome, for report_parse_failure
// with kelmo_usage_text. Usage errors: a missing value, an unknown option, -v
// below 2, a missing file name (a missing testing or output file carries its
// "missing" note for stdout). bad_value: k below 1, a negative relaxation, a
// kernel type other than 0, 1 and 2, an -N value below 1. Beyond the usage
// text: -N k1:k2:... (into lkm's k_grid, which the caller frees) asks for a
// cross-validated search of K (folds: -v, else 5); the testing and output
// files are then optional, and when given the best K predicts them.
parse_result parse_kelmo_command_line(int argc, const char* const* argv, svm_settings* settings,
                                      lkm_param* lkm, kelmo_files* files);
