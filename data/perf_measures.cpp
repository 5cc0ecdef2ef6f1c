/*
 * Compares predictions with true labels by position, either through counts of hits and misses or
 * through a ranking by score. print_report picks one of the two paths from the selector.
 * evaluate_predictions overwrites the four measure fields on each call, whereas lift_20 only
 * returns its result and leaves them alone.
 */
#include "data/perf_measures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

const char* const result_banner = "\n########################### RESULT ##########################\n";
const char* const closing_banner = "#############################################################\n";

// Highest first. NaN scores go last, so that a stray NaN cannot break the
// ordering the sort relies on.
bool ranks_higher(const std::pair<double, double>& a, const std::pair<double, double>& b) {
  if (std::isnan(a.first)) return false;
  if (std::isnan(b.first)) return true;
  return a.first > b.first;
}

}  // namespace

perf_measures::perf_measures(const double* labels, int n) : n(n), labels(labels) {}

double perf_measures::evaluate_predictions(const double* predicted, int selector, bool print) {
  // Counts are kept as doubles, as every measure is computed in doubles.
  double tp = 0, fp = 0, fn = 0, tn = 0, exact = 0;
  bool two_class = true;
  for (int i = 0; i < n; ++i) {
    double g = labels[i], h = predicted[i];
    if (g > 0 && g != 1) two_class = false;
    if (h == g) exact += 1;
    // A prediction strictly between 0 and 1, or above 1, enters none of the four counts but still
    // counts in n, so it lowers accuracy. Label 0 with prediction -1 is a true negative without
    // being an exact match.
    if (h == 1 && g == 1) tp += 1;
    else if (h == 1 && g <= 0) fp += 1;
    else if (h <= 0 && g == 1) fn += 1;
    else if (h <= 0 && g <= 0) tn += 1;
  }
  // With tp = 3, fp = 1, fn = 2 and tn = 4, accuracy is 0.7, precision 0.75, recall 0.6 and the
  // F-measure 0.9 / 1.35, about 0.667. A zero denominator gives NaN, as precision does when
  // nothing is predicted as 1.
  accuracy = (tp + tn) / n;
  precision = tp / (tp + fp);
  recall = tp / (tp + fn);
  fmeasure = 2 * precision * recall / (precision + recall);
  if (!two_class) accuracy = exact / n;

  if (print) {
    std::fputs(result_banner, stdout);
    if (two_class) {
      std::printf(" Accuracy  = %f [%d/%d]\n", accuracy, static_cast<int>(tp + tn), n);
      std::printf(" Precision = %f [%d/%d]\n", precision, static_cast<int>(tp), static_cast<int>(tp + fp));
      std::printf(" Recall    = %f [%d/%d]\n", recall, static_cast<int>(tp), static_cast<int>(tp + fn));
      std::printf(" FMeasure  = %f \n", fmeasure);
    } else {
      std::printf(" Accuracy  = %f [%d/%d]\n", accuracy, static_cast<int>(exact), n);
      std::fputs(" Precision not appliable (some labels are not -1 or +1)\n", stdout);
      std::fputs(" Recall    not appliable (some labels are not -1 or +1)\n", stdout);
      std::fputs(" FMeasure  not appliable (some labels are not -1 or +1)\n", stdout);
    }
    std::fputs(closing_banner, stdout);
  }

  switch (selector) {
    case ACCURACY:
      return accuracy;
    case PRECISION:
      return precision;
    case RECALL:
      return recall;
    case FMEASURE:
      // No true positives means 0 / 0 above. Only the returned value becomes 0; the field and the
      // printed block keep the NaN.
      return std::isnan(fmeasure) ? 0 : fmeasure;
    default:
      return -1;
  }
}

double perf_measures::lift_20(const double* predicted, bool print) {
  std::vector<std::pair<double, double>> ranked(n);  // (predicted, true label)
  for (int i = 0; i < n; ++i) ranked[i] = {predicted[i], labels[i]};
  // Equal scores land in no guaranteed order, so a tie across the top-fifth cut can affect the
  // lift.
  std::sort(ranked.begin(), ranked.end(), ranks_higher);

  // Rounds down: 12 samples give a top of 2, and fewer than 5 give an empty top.
  int top = n / 5;
  double pos_top = 0, pos_all = 0;
  for (int i = 0; i < n; ++i) {
    if (ranked[i].second != 1) continue;
    pos_all += 1;
    if (i < top) pos_top += 1;
  }
  // With n = 10 and 4 positives, 2 of them in the top 2, the lift is 5 * 2 / 4 = 2.5. Without
  // positives it is NaN.
  double lift = 5 * pos_top / pos_all;
  if (print) {
    std::fputs(result_banner, stdout);
    std::printf(" Lift 20 perc = %f \n", lift);
    std::fputs(closing_banner, stdout);
  }
  return lift;
}

void perf_measures::print_report(const double* predicted, int selector) {
  if (selector < LIFT_20)
    evaluate_predictions(predicted, selector, true);
  else if (selector == LIFT_20)
    lift_20(predicted, true);
}
