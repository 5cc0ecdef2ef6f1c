#pragma once
// Command line of Tovu-SVM-train.
#include <string>

#include "data/svm_settings.h"
#include "local/lkm_param.h"

// File arguments of one run. The model file name is empty in
// cross-validation mode when it was left out.
struct train_files {
  std::string input_name;  // training dataset
  std::string model_name;  // model file to write
};

// Fills `settings` and `lkm` with the tool's defaults, then with the options
// of argv, and returns the file arguments. Usage errors print their message
// and the usage text and end the program with status 1: a missing value or
// file argument, an unknown option, -v below 2. Values the run cannot work
// with print a message on standard error and end with status 1: -K below 1,
// a negative -R, a kernel type other than 0, 1, 2, -O outside 0..3, -T above
// 1, and with -L other than 0: a missing or non-positive -M, or an -N value
// below 1. With -L other than 0 a missing -C, -G or -N becomes the one
// current value (C, gamma after the polynomial default, K). With -S 1 the
// engine's print hook is switched off.
train_files parse_train_options(int argc, char** argv, svm_settings* settings, lkm_param* lkm);

// Prints the usage text on standard output and exits with status 1.
[[noreturn]] void exit_with_train_usage();
