// Ostrel: edits a labelled dataset, removing the samples whose labels the
// local models or neighbourhoods around them contradict, and writes the
// edited dataset.
#include "tools/noise/noise_run.h"

int main(int argc, char** argv) { return run_noise_tool(argc, argv, parse_ostrel_options, ostrel_usage_text); }
