#pragma once
// Command line of Tovu-SVM-predict.
#include <string>

#include "tools/common/option_reader.h"

// Retrieval strategies: the nearest stored point, the nearest centre, a vote
// of the local models of k centres. Any other value behaves as the nearest
// centre.
enum retrieval_strategy { NEAREST_POINT = 0, NEAREST_CENTER = 1, KNN_CENTERS = 2 };

// Everything the command line sets.
struct predict_options {
  int strategy = NEAREST_POINT;  // -T
  int probability = 0;           // -b: 1 writes the probability of label 1 (strategies 0, 1)
  int k = 3;                     // -K: centres voting with strategy 2
  int measure = 0;               // -E: below 4 the RESULT block, 4 the lift block, above nothing
  bool silent = false;           // -S 1
  std::string test_name;         // testing dataset
  std::string model_name;        // model file
  std::string output_name;       // output label file
};

// The usage text, printed after every usage error.
extern const char* const predict_usage_text;

// Reads argv into `o` (which starts from its defaults). Prints nothing and
// never exits: a failure comes back as the outcome, for report_parse_failure
// with predict_usage_text. Usage errors: a missing value or file argument, an
// unknown option. bad_value: -K below 1 with -T 2. Every value is read as an
// integer.
parse_result parse_predict_options(int argc, const char* const* argv, predict_options* o);
