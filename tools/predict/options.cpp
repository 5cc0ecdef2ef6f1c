/*
 * Turns the predictor's argv into a predict_options: the option table writes into its fields, the
 * three file names are then taken by position, and the vote size is checked last.
 */
#include "tools/predict/options.h"

const char* const predict_usage_text =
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

parse_result parse_predict_options(int argc, const char* const* argv, predict_options* o) {
  const option_table table = {
      int_option('T', &o->strategy),
      int_option('b', &o->probability),
      int_option('K', &o->k),
      int_option('E', &o->measure),
      equals_one_option('S', &o->silent),
  };
  parse_result r = read_options(argc, argv, table);
  if (!r.ok()) return r;

  const int i = r.next_argument;
  // All three names must exist: with i 1 and argc 4, 3 >= 4 is false and they are argv[1] to
  // argv[3]. Arguments after the third are ignored.
  if (i + 2 >= argc) return usage_error();
  o->test_name = argv[i];
  o->model_name = argv[i + 1];
  o->output_name = argv[i + 2];

  // The vote needs at least one centre.
  if (o->strategy == KNN_CENTERS && o->k < 1) return bad_value("-K must be >= 1 for -T 2\n");
  return r;
}
