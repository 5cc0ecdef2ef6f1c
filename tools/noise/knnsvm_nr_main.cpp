// KelmoSVM-nr: edits a labelled dataset with the kNN-SVM rule: a sample is
// removed when an SVM trained on its k nearest other samples mispredicts it.
// Writes the edited dataset and its ".id" file.
#include "tools/noise/noise_run.h"

int main(int argc, char** argv) {
  return run_noise_tool(argc, argv, parse_knnsvm_nr_options, knnsvm_nr_usage_text);
}
