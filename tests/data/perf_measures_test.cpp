// The measures and the RESULT and lift blocks.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/perf_measures.h"

namespace {

// Runs `work` and returns what it printed on standard output.
template <class F>
std::string printed(F work) {
  // Only one capture can be active at a time, so `work` must not call printed() itself. A failing
  // EXPECT inside `work` also writes to standard output, so its message lands in the returned
  // text.
  testing::internal::CaptureStdout();
  work();
  return testing::internal::GetCapturedStdout();
}

// Reports are compared byte for byte, including the newline that precedes the banner.
const char* const banner = "\n########################### RESULT ##########################\n";
const char* const closing = "#############################################################\n";

TEST(PerfMeasures, StartsUncomputed) {
  double labels[] = {1, -1};
  perf_measures m(labels, 2);
  // Computed measures lie between 0 and 1 or are NaN, so -1 cannot be mistaken for a result.
  EXPECT_EQ(m.accuracy, -1);
  EXPECT_EQ(m.precision, -1);
  EXPECT_EQ(m.recall, -1);
  EXPECT_EQ(m.fmeasure, -1);
  EXPECT_EQ(m.n, 2);
  // The pointers are equal: the labels are not copied, so the caller's array must outlive the
  // object.
  EXPECT_EQ(m.labels, labels);
}

TEST(PerfMeasures, TwoClassBlockAndSelectors) {
  // One sample falls in each cell (TP, FP, FN, TN), so all four measures are 0.5. This pins the
  // layout and the printed counts, but cannot show which measure a selector returns.
  double labels[] = {1, -1, 1, -1}, predicted[] = {1, 1, -1, -1};
  perf_measures m(labels, 4);
  std::string out = printed([&] { EXPECT_EQ(m.evaluate_predictions(predicted, ACCURACY, true), 0.5); });
  EXPECT_EQ(out, std::string(banner) +
                     " Accuracy  = 0.500000 [2/4]\n"
                     " Precision = 0.500000 [1/2]\n"
                     " Recall    = 0.500000 [1/2]\n"
                     " FMeasure  = 0.500000 \n" +
                     closing);
  // One call fills all four fields, whichever selector was passed.
  EXPECT_EQ(m.accuracy, 0.5);
  EXPECT_EQ(m.precision, 0.5);
  EXPECT_EQ(m.recall, 0.5);
  EXPECT_EQ(m.fmeasure, 0.5);

  // Unequal counts tell the selectors apart: TP 2, FP 1, FN 0, TN 1.
  double labels2[] = {1, 1, -1, 0}, predicted2[] = {1, 1, 1, 0};
  perf_measures m2(labels2, 4);
  // Accuracy is 3/4, precision 2/3, recall 2/2, and F is 2 * (2/3) * 1 / (5/3) = 0.8. A selector
  // that is not one of these four measures, LIFT_20 included, yields -1.
  struct {
    int selector;
    double expected;
  } cases[] = {{ACCURACY, 0.75}, {PRECISION, 2.0 / 3}, {RECALL, 1}, {FMEASURE, 0.8}, {LIFT_20, -1}, {-1, -1}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(m2.evaluate_predictions(predicted2, c.selector, false), c.expected) << c.selector;
  }
  EXPECT_EQ(printed([&] { m2.evaluate_predictions(predicted2, ACCURACY, false); }), "");
}

TEST(PerfMeasures, ZeroAndMinusOneAreBothNegative) {
  // A prediction 0 for label -1 and -1 for label 0 are true negatives.
  double labels[] = {0, -1, 1, 0}, predicted[] = {-1, 0, 1, 0};
  perf_measures m(labels, 4);
  // All four samples count as correct here, whereas comparing for exact equality would find only
  // two matches, 2/4.
  EXPECT_EQ(m.evaluate_predictions(predicted, ACCURACY, false), 1);
  EXPECT_EQ(m.recall, 1);
}

TEST(PerfMeasures, NotTwoClassUsesExactMatches) {
  // Labels 2 and 3 are outside the two-class values, so accuracy counts equal pairs: the first two
  // match and 3 against 2 does not.
  double labels[] = {1, 2, 3}, predicted[] = {1, 2, 2};
  perf_measures m(labels, 3);
  std::string out = printed([&] { EXPECT_DOUBLE_EQ(m.evaluate_predictions(predicted, ACCURACY, true), 2.0 / 3); });
  EXPECT_EQ(out, std::string(banner) +
                     " Accuracy  = 0.666667 [2/3]\n"
                     " Precision not appliable (some labels are not -1 or +1)\n"
                     " Recall    not appliable (some labels are not -1 or +1)\n"
                     " FMeasure  not appliable (some labels are not -1 or +1)\n" +
                     closing);
  // the exact-match accuracy also without printing
  EXPECT_DOUBLE_EQ(m.evaluate_predictions(predicted, ACCURACY, false), 2.0 / 3);
}

TEST(PerfMeasures, NoPositivePredictions) {
  double labels[] = {1, -1, 1}, predicted[] = {-1, -1, 0.7};  // 0.7 counts nowhere
  perf_measures m(labels, 3);
  // The returned F is 0 although the field checked below stays NaN, so a caller reading the field
  // instead of the result must handle NaN. The PRECISION selector passes its NaN through.
  EXPECT_EQ(m.evaluate_predictions(predicted, FMEASURE, false), 0);
  // Precision is 0/0 with nothing predicted positive. NaN never equals itself, so it needs isnan()
  // rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(m.precision));
  EXPECT_TRUE(std::isnan(m.fmeasure));
  EXPECT_EQ(m.recall, 0);
  // The sample predicted 0.7 still counts in the denominator: one true negative out of three.
  EXPECT_DOUBLE_EQ(m.accuracy, 1.0 / 3);
  EXPECT_TRUE(std::isnan(m.evaluate_predictions(predicted, PRECISION, false)));
}

TEST(PerfMeasures, LiftOfTheTopFifth) {
  // 10 samples, 4 labelled 1, the two best ranked both 1: 5 * 2 / 4
  double labels[] = {-1, 1, -1, -1, 1, -1, 1, -1, 1, -1};
  // The top fifth of 10 is 2 samples, those scored 0.95 and 0.9. The tie at 0.2 lies below the
  // cut, so its order does not matter.
  double scores[] = {0.1, 0.9, 0.3, 0.2, 0.2, 0.5, 0.95, 0.0, 0.4, 0.6};
  perf_measures m(labels, 10);
  std::string out = printed([&] { EXPECT_EQ(m.lift_20(scores, true), 2.5); });
  EXPECT_EQ(out, std::string(banner) + " Lift 20 perc = 2.500000 \n" + closing);
  EXPECT_EQ(printed([&] { m.lift_20(scores, false); }), "");

  // one positive in the top two
  double scores2[] = {0.1, 0.9, 0.3, 0.2, 0.2, 0.95, 0.5, 0.0, 0.4, 0.6};
  // The sample scored 0.95 is now labelled -1 and only the one at 0.9 is positive: 5 * 1 / 4.
  EXPECT_EQ(m.lift_20(scores2, false), 1.25);
}

TEST(PerfMeasures, LiftOfFewSamples) {
  double labels[] = {1, -1, 1, -1}, scores[] = {0.9, 0.1, 0.8, 0.2};
  // A fifth of 4 rounds down to no samples, so no positives are found among the 2 there are, and
  // the lift is 0.
  EXPECT_EQ(perf_measures(labels, 4).lift_20(scores, false), 0);  // top = 0
  double negatives[] = {-1, -1, -1, -1, -1}, five_scores[] = {0.9, 0.1, 0.8, 0.2, 0.5};
  // With five samples the top holds one, but there are no positives to divide by, so 0/0 gives
  // NaN.
  EXPECT_TRUE(std::isnan(perf_measures(negatives, 5).lift_20(five_scores, false)));  // no label 1
}

}  // namespace
