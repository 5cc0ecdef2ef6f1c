#pragma once
// Command line of KelmoSVM.
#include <string>

#include "data/svm_settings.h"
#include "local/lkm_param.h"

// The three file names of a run.
struct knnsvm_files {
  std::string train;   // training dataset
  std::string test;    // testing dataset
  std::string output;  // output label file, one "%g" line per testing point
};

// Fills both records with the tool's defaults, then reads the options and
// the three file names. `lkm.param` must point to `settings`. Usage errors
// (unknown letter, option without value, missing file name, k below 1,
// negative relaxation, kernel type other than 0, 1, 2) print their message
// and end the program with status 1. With -S 1 the engine's print hook is
// switched to silence.
void parse_knnsvm_options(int argc, char** argv, svm_settings& settings, lkm_param& lkm,
                          knnsvm_files& files);
