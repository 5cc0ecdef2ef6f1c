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

// The usage text, printed after every usage error.
extern const char* const kelmo_usage_text;

// Sets the tool's defaults in `settings` and `lkm` (lkm->param points to
// `settings`), then reads the options and file names. Prints nothing and
// never exits: a failure comes back as the outcome, for report_parse_failure
// with kelmo_usage_text. Usage errors: a missing value, an unknown option, -v
// below 2, a missing file name (a missing testing or output file carries its
// "missing" note for stdout). bad_value: k below 1, a negative relaxation, a
// kernel type other than 0, 1 and 2.
parse_result parse_kelmo_command_line(int argc, const char* const* argv, svm_settings* settings,
                                      lkm_param* lkm, kelmo_files* files);
