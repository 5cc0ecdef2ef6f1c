#pragma once
// Command line of the kNN classifier.
#include <string>

#include "data/svm_settings.h"
#include "local/lkm_param.h"

struct kelmo_files {
  std::string train;    // training dataset
  std::string test;     // testing dataset (test mode only)
  std::string output;   // output label file (test mode only)
};

// Sets the tool's defaults in `settings` and `lkm`, then reads the options
// and file names. Usage errors print the usage text (after their message)
// and exit with status 1; so do values no run could use: k below 1, a
// negative relaxation, a kernel type other than 0, 1 and 2.
void parse_kelmo_command_line(int argc, char** argv, svm_settings* settings, lkm_param* lkm,
                              kelmo_files* files);
