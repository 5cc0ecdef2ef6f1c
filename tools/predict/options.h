#pragma once
// Command line of Tovu-SVM-predict.
#include <string>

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

// Reads argv. Usage errors print their message and the usage text and end
// the program with status 1: a missing value or file argument, an unknown
// option. -K below 1 with -T 2 prints a message and ends with status 1. With -S 1 the engine's print hook is
// switched off.
predict_options parse_predict_options(int argc, char** argv);
