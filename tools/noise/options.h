#pragma once
// Command lines of Ostrel and KelmoSVM-nr.
#include <string>

#include "data/svm_settings.h"
#include "local/lkm_param.h"
#include "tools/common/option_reader.h"

// The two file arguments of a run.
struct noise_files {
  std::string input;   // the dataset to edit
  std::string edited;  // the edited dataset to write (".id" appended for the side file)
};

// The usage texts, printed after every usage error.
extern const char* const ostrel_usage_text;
extern const char* const knnsvm_nr_usage_text;

// Both parsers fill `settings` and `lkm` with the tool's defaults
// (lkm->param points to `settings`), then with the options of argv, and
// `files` with the two file names. They print nothing and never exit: a
// failure comes back as the outcome, for report_parse_failure with the
// tool's usage text. The grids and weight arrays they allocate belong to the
// records, also after a failure.
//
// Usage errors: a missing value, an unknown letter, a missing input or
// edited dataset name. bad_value: -K below 1, a negative -R, a kernel type
// other than 0, 1, 2, for Ostrel a K * P (of -K or any -N value, P limited to
// 1) that is nan or below the int range, and -L other than 0 without what
// selection needs: -M
// of at least 1; for Ostrel -N values of at least 1; for KelmoSVM-nr with
// -L 1 also -C (linear and RBF kernels) and -G (RBF kernel).
//
// Ostrel: -T is the editing method (lkm->score_all_inner), -O 1 the
// conservative vote. After the options: a polynomial kernel with a negative
// gamma gets gamma 1; P above 1 becomes 1, so that KP = K * P truncated
// never exceeds K, nor does the KP of any K selection tries; with -L 1 each grid
// not given becomes the one value {K}, {gamma}, {C}.
parse_result parse_ostrel_options(int argc, const char* const* argv, svm_settings* settings,
                                  lkm_param* lkm, noise_files* files);

// KelmoSVM-nr: editing method 0 always; -d and -r are unknown letters
// although the usage text lists them. After the options a polynomial kernel
// with a negative gamma gets gamma 1; KP stays 500 and no grid is filled in.
parse_result parse_knnsvm_nr_options(int argc, const char* const* argv, svm_settings* settings,
                                     lkm_param* lkm, noise_files* files);
