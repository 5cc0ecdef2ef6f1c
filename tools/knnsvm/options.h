#pragma once
// Command line of KelmoSVM.
#include <string>

#include "data/svm_settings.h"
#include "local/lkm_param.h"
#include "tools/common/option_reader.h"

// The three file names of a run.
struct knnsvm_files {
  std::string train;   // training dataset
  std::string test;    // testing dataset
  std::string output;  // output label file, one "%g" line per testing point
};

// The usage text, printed after every usage error.
extern const char* const knnsvm_usage_text;

// Fills both records with the tool's defaults, then reads the options and
// the three file names. `lkm.param` must point to `settings`. Prints nothing
// and never exits: a failure comes back as the outcome, for
// report_parse_failure with knnsvm_usage_text. Usage errors: an unknown
// letter, an option without value, a missing file name (a missing testing or
// output file carries its "missing" note for stdout). bad_value: k below 1, a
// negative relaxation, a kernel type other than 0, 1, 2.
parse_result parse_knnsvm_options(int argc, const char* const* argv, svm_settings& settings,
                                  lkm_param& lkm, knnsvm_files& files);
