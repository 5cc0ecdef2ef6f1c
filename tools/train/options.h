#pragma once
// Command line of Tovu-SVM-train.
#include <string>

#include "data/svm_settings.h"
#include "local/lkm_param.h"
#include "tools/common/option_reader.h"

// File arguments of one run. The model file name is empty in
// cross-validation mode when it was left out.
struct train_files {
  std::string input_name;  // training dataset
  std::string model_name;  // model file to write
};

// The usage text, printed after every usage error.
extern const char* const train_usage_text;

// -L value of the cross-validated grid search, and its folds when -v is
// left out.
constexpr int grid_search_mode = 3;
constexpr int grid_search_default_folds = 5;

// Fills `settings` and `lkm` with the tool's defaults (lkm->param points to
// `settings`), then with the options of argv, and `files` with the file
// arguments. Prints nothing and never exits: a failure comes back as the
// outcome, for report_parse_failure with train_usage_text. Usage errors: a
// missing value or file argument, an unknown option, -v below 2. Values the
// run cannot work with (bad_value): -K below 1, a negative -R, a kernel type
// other than 0, 1, 2, -O outside 0..3, -T above 1, and with -L other than 0
// an -M below 1 (or none) or an -N value below 1. With -L other than 0 a -C,
// -G or -N left out becomes the one current value (C, gamma after the
// polynomial default, K). With -L 3 (grid search, then training with the
// best cell) -M is not needed, the folds default to 5, the model file is
// always required, -C and (RBF) -G left out take the search's default grids,
// a kernel other than RBF searches its one gamma, and -N left out stays
// empty for the driver to fill in from the dataset's size. The grids and weight arrays it allocates belong to the
// records, also after a failure.
parse_result parse_train_options(int argc, const char* const* argv, svm_settings* settings,
                                 lkm_param* lkm, train_files* files);
