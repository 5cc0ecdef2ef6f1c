#include "tools/predict/options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "data/print.h"

namespace {

const char* const usage_text =
    "Usage: Tovu-SVM-predict [options] test_file model_file output_label_file\n"
    "options:\n"
    "-T local model retrieval strategy (default 0)\n"
    "\t0 -- nn with all points\n"
    "\t1 -- nn with centers only\n"
    "\t2 -- knn with centers only\n"
    "-b probability_estimates: whether to predict probability estimates, 0 or 1 (default 0);"
    "-K k for knn with centers only (default 3)\n"
    "-M performance measure \n"
    "-S silent mode (default 0)\n";

[[noreturn]] void exit_with_usage() {
  std::fputs(usage_text, stdout);
  std::fflush(stdout);
  std::exit(1);
}

// Read from the start of the text; text that is not a number reads as 0.
int read_int(const char* text) {
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

predict_options parse_predict_options(int argc, char** argv) {
  predict_options o;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    if (i + 1 >= argc) exit_with_usage();
    const int value = read_int(argv[i + 1]);
    switch (argv[i][1]) {
      case 'T': o.strategy = value; break;
      case 'b': o.probability = value; break;
      case 'K': o.k = value; break;
      case 'E': o.measure = value; break;
      case 'S':
        o.silent = value == 1;
        if (o.silent) print_hook = print_nothing;
        break;
      default:
        std::fprintf(stderr, "Unknown option: -%c\n", argv[i][1]);
        exit_with_usage();
    }
  }
  if (i + 2 >= argc) exit_with_usage();
  o.test_name = argv[i];
  o.model_name = argv[i + 1];
  o.output_name = argv[i + 2];

  // The vote needs at least one centre.
  if (o.strategy == KNN_CENTERS && o.k < 1) {
    std::fprintf(stderr, "-K must be >= 1 for -T 2\n");
    std::exit(1);
  }
  return o;
}
