#pragma once
// Scores predicted values against true labels and prints the RESULT blocks.
// Label 1 is the positive class; labels <= 0 are the negative class.

// Measure selectors of evaluate_predictions (the tools' -E value); the tools
// use LIFT_20 to call lift_20 instead.
enum measure_selector { ACCURACY = 0, PRECISION = 1, RECALL = 2, FMEASURE = 3, LIFT_20 = 4 };

class perf_measures {
 public:
  double accuracy = -1;   // last computed accuracy; -1 until computed
  double fmeasure = -1;   // last computed F-measure; -1 until computed
  double precision = -1;  // last computed precision; -1 until computed
  double recall = -1;     // last computed recall; -1 until computed
  int n;                  // number of samples
  const double* labels;   // true labels; not owned, must outlive the object

  perf_measures(const double* labels, int n);

  // Computes the four measures from `predicted` (n values in the order of
  // `labels`), prints the RESULT block on standard output when `print` is
  // set, and returns the measure chosen by `selector` (F-measure 0 when it
  // is not a number; -1 for an unknown selector). A set whose true labels
  // hold a positive value other than 1 is not two-class: accuracy becomes
  // the share of exact matches and the block says the rest is not appliable.
  double evaluate_predictions(const double* predicted, int selector, bool print);

  // Lift of the top 20 percent of the ranking by `predicted` (highest
  // first): 5 * positives in the top n/5 / all positives. Prints the lift
  // block when `print` is set.
  double lift_20(const double* predicted, bool print);

  // The report the tools print for a -E selector: below 4 the RESULT block
  // of evaluate_predictions, 4 the lift block, above 4 nothing.
  void print_report(const double* predicted, int selector);
};
