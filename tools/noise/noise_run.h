#pragma once
// The road of a noise-reduction program's run, shared by Ostrel and
// KelmoSVM-nr: parse, read the dataset, edit it, write the edited files.
#include "tools/noise/options.h"

// Parses the command line with `parse` (printing `usage_text` on a usage
// error), reads the dataset, edits it and writes the edited files. Returns
// the process's exit status: 1 on an option error or a file that could not
// be written, 0 otherwise. Failures of reading end the process as the
// readers do.
using noise_option_parser = parse_result (*)(int argc, const char* const* argv, svm_settings* settings,
                                             lkm_param* lkm, noise_files* files);
int run_noise_tool(int argc, char** argv, noise_option_parser parse, const char* usage_text);
