/*
 * Trains machines on small in-memory sets and checks the resulting models against results worked
 * out a second way: pair machines trained alone, the gradient of the sigmoid fit, and folds drawn
 * again from the same seed. Engine output goes through the global print hook into one shared
 * string, so a test that reads that string has to run under the fixture that empties it and
 * installs the hook. Samples carry their own position in the sentinel, which lets a support vector
 * be traced back to its point. Models come from the engine and are released by each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "data/folds.h"
#include "data/kernel.h"
#include "data/print.h"
#include "data/random.h"
#include "svm/prediction.h"
#include "svm/solver.h"
#include "svm/trained_svm.h"
#include "svm/training.h"
#include "tests/svm/svm_fixtures.h"

namespace {

// Lives at file level because the hook receives only the text and has no other place to keep it.
std::string captured;
// Appends, so the pieces printed during one training add up to a single text that can be matched
// whole.
void capture(const char* text) { captured += text; }

// Routes engine output into `captured` for the test's lifetime.
class EngineOutput : public ::testing::Test {
 protected:
  // The string outlives each test, so it is emptied first; leftover text would break the exact
  // comparisons.
  void SetUp() override {
    captured.clear();
    print_hook = capture;
  }
  // The hook is global: without this, the plain TEST cases below would go on writing into the
  // string.
  void TearDown() override { print_hook = print_to_stdout; }
};

using TrainSvm = EngineOutput;

// Takes the shared kernel values (gamma 0.5 for this kernel) and adds the cost. Fields set in
// neither place, such as svm_type, keep the defaults of svm_settings.
svm_settings rbf_settings(double C = 10) {
  svm_settings s = kernel_settings(RBF);
  s.C = C;
  return s;
}

// Each pair's rows of a multi-class model are exactly the machine trained
// on that pair alone: decision values agree with a direct evaluation.
TEST_F(TrainSvm, MultiClassModelHoldsEveryPairMachine) {
  owned_set points;
  make_multi_class(points, 45, 3, 11);
  svm_settings s = rbf_settings();
  // Label 2 gets half the cost, 10 * 0.5 = 5, so the two pairs that contain it train with unequal
  // bounds. The settings hold plain pointers to the two locals below, which must stay alive
  // through training.
  s.weight_count = 1;
  int weight_label = 2;
  double weight = 0.5;
  s.weight_labels = &weight_label;
  s.weights = &weight;
  trained_svm* model = train_svm(points.set(), &s);
  ASSERT_EQ(model->nr_class, 3);
  // Solver progress, then the support-vector count with no newline.
  EXPECT_TRUE(std::regex_match(captured, std::regex("[.*]+:TnSV = " + std::to_string(model->total_sv) + "\t")))
      << captured;

  // Positions in model->label, not labels. This is also the order in which rho and the decision
  // values are indexed.
  const int pairs[][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int p = 0; p < 3; ++p) {
    int ci = pairs[p][0], cj = pairs[p][1];
    sample_set sub;
    std::vector<double> y;
    std::vector<sparse_feature*> x;
    // All samples of ci come first, then those of cj, each in set order. Another order could
    // change the solver's path and rounding, and rho is compared almost exactly.
    for (int c : {ci, cj})
      for (int i = 0; i < points.size(); ++i)
        if (static_cast<int>(points.set()->y[i]) == model->label[c]) {
          y.push_back(c == ci ? 1 : -1);
          x.push_back(points.set()->x[i]);
        }
    // The set only borrows the two buffers, so it is filled in after the last push_back, which may
    // move them.
    sub.count = static_cast<int>(y.size());
    sub.y = y.data();
    sub.x = x.data();
    double Ci = s.C * (model->label[ci] == 2 ? 0.5 : 1), Cj = s.C * (model->label[cj] == 2 ? 0.5 : 1);
    pair_solution direct = train_one_machine(&sub, &s, Ci, Cj);
    EXPECT_DOUBLE_EQ(model->rho[p], direct.rho);
    // The coefficients carry the sign of their class, hence fabs. Each is bounded by the cost of
    // its own class; for labels 1 and 2 that is 10 and 5.
    for (int k = 0; k < sub.count; ++k) EXPECT_LE(std::fabs(direct.alpha[k]), (y[k] > 0 ? Ci : Cj) + 1e-12);
    for (int t = 0; t < 5; ++t) {
      // Samples 0, 7, 14, 21 and 28, all within the 45 points.
      const sparse_feature* q = points.set()->x[t * 7];
      // The decision value is the sum of coefficient times kernel, minus rho. No factor y is
      // needed because the coefficient already includes the sign.
      double expected = -direct.rho;
      for (int k = 0; k < sub.count; ++k) expected += direct.alpha[k] * pair_kernel(q, x[k], s);
      double dec[3];
      decision_values(model, q, dec);
      EXPECT_NEAR(dec[p], expected, 1e-9) << "pair " << p;
    }
    // The caller owns the coefficient array, which is released with free, not delete.
    std::free(direct.alpha);
  }
  // Support vectors stand class by class.
  int sv = 0;
  // sv runs on across the classes: with counts 4, 3 and 5, the second class would hold vectors 4
  // to 6.
  for (int c = 0; c < 3; ++c)
    for (int n = 0; n < model->nr_sv[c]; ++n, ++sv) {
      int id = sample_id(model->SV[sv]);
      EXPECT_EQ(static_cast<int>(points.set()->y[id]), model->label[c]);
    }
  free_trained_svm(model);
}

TEST_F(TrainSvm, WeightForMissingLabelWarnsAndIsIgnored) {
  owned_set points;
  make_two_class(points, 20, 2, 3);
  svm_settings s = rbf_settings();
  trained_svm* plain = train_svm(points.set(), &s);
  // The points are labelled only 1 and -1, so 7 matches no class. The plain model was trained
  // before these fields were set.
  int labels[] = {7};
  double weights[] = {100};
  s.weight_count = 1;
  s.weight_labels = labels;
  s.weights = weights;
  ::testing::internal::CaptureStderr();
  trained_svm* weighted = train_svm(points.set(), &s);
  // The warning goes to standard error, not through the print hook, so it is captured separately.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: class label 7 specified in weight is not found\n");
  EXPECT_EQ(weighted->rho[0], plain->rho[0]);
  free_trained_svm(plain);
  free_trained_svm(weighted);
}

TEST_F(TrainSvm, ClassesFollowFirstAppearanceAndTruncation) {
  owned_set points;
  points.add(-1, {0.1, 0.2});
  // 1.7 and 1.2 both truncate to 1 and form one class; -1 appears first and so takes position 0.
  points.add(1.7, {0.9, 0.8});
  points.add(1.2, {0.8, 0.9});
  points.add(-1, {0.2, 0.1});
  svm_settings s = rbf_settings();
  trained_svm* model = train_svm(points.set(), &s);
  ASSERT_EQ(model->nr_class, 2);
  EXPECT_EQ(model->label[0], -1);
  EXPECT_EQ(model->label[1], 1);
  EXPECT_EQ(predict_label(model, points.set()->x[1]), 1);
  EXPECT_EQ(predict_label(model, points.set()->x[0]), -1);
  free_trained_svm(model);
}

TEST_F(TrainSvm, SingleClassGivesAnEmptyModelThatPredictsItsLabel) {
  owned_set points;
  for (int i = 0; i < 4; ++i) points.add(3, {0.1 * i, 1});
  svm_settings s = rbf_settings();
  s.probability_estimates = 1;
  trained_svm* model = train_svm(points.set(), &s);
  EXPECT_EQ(captured, ":TnSV = 0\t");
  EXPECT_EQ(model->nr_class, 1);
  EXPECT_EQ(model->total_sv, 0);
  // One class makes 1 * 0 / 2 = 0 pairs, yet the per-pair arrays must still be non-null.
  EXPECT_NE(model->rho, nullptr);
  ASSERT_NE(model->nr_sv, nullptr);
  EXPECT_EQ(model->nr_sv[0], 0);
  EXPECT_NE(model->probA, nullptr);
  EXPECT_NE(model->probB, nullptr);
  EXPECT_EQ(predict_label(model, points.set()->x[0]), 3);
  // Starts at a value no probability can have, so the 1 below proves that the entry was written.
  double prob[1] = {-1};
  EXPECT_EQ(predict_with_probabilities(model, points.set()->x[0], prob), 3);
  EXPECT_DOUBLE_EQ(prob[0], 1);
  free_trained_svm(model);
}

TEST_F(TrainSvm, RegressionAndOneClassKeepNonZeroCoefficientsInSampleOrder) {
  const int types[] = {ONE_CLASS, EPSILON_SVR, NU_SVR};
  for (int type : types) {
    SCOPED_TRACE(type);
    owned_set points;
    make_regression(points, 25, 2, 5);
    svm_settings s = rbf_settings(1);
    s.svm_type = type;
    trained_svm* model = train_svm(points.set(), &s);
    EXPECT_EQ(model->nr_class, 2);
    // These types have no classes to list, so code reading such a model must not index label or
    // nr_sv.
    EXPECT_EQ(model->label, nullptr);
    EXPECT_EQ(model->nr_sv, nullptr);
    EXPECT_GT(model->total_sv, 0);
    for (int i = 0; i < model->total_sv; ++i) {
      EXPECT_NE(model->coefficients[0][i], 0);
      if (i > 0) {
        EXPECT_LT(sample_id(model->SV[i - 1]), sample_id(model->SV[i]));
      }
    }
    free_trained_svm(model);
  }
}

TEST_F(TrainSvm, NuFormulationsReportTheirScale) {
  owned_set points;
  make_two_class(points, 20, 2, 9);
  svm_settings s = rbf_settings();
  s.svm_type = NU_SVC;
  free_trained_svm(train_svm(points.set(), &s));
  EXPECT_TRUE(std::regex_match(captured, std::regex("[.*]+C = [0-9]+\\.[0-9]{6}\n:TnSV = [0-9]+\t"))) << captured;
  // regex_match covers the whole string, so the first run's text has to go.
  captured.clear();
  s.svm_type = NU_SVR;
  free_trained_svm(train_svm(points.set(), &s));
  EXPECT_TRUE(std::regex_match(captured, std::regex("[.*]+epsilon = -?[0-9]+\\.[0-9]{6}\n"))) << captured;
}

// A start that is already optimal takes no step: one "*" and nothing else.
TEST_F(TrainSvm, OptimalStartPrintsOneStar) {
  owned_set points;
  points.add(1, {1});
  svm_settings s = rbf_settings();
  s.svm_type = ONE_CLASS;
  trained_svm* model = train_svm(points.set(), &s);
  EXPECT_EQ(captured, "*");
  ASSERT_EQ(model->total_sv, 1);
  EXPECT_DOUBLE_EQ(model->coefficients[0][0], 0.5);
  free_trained_svm(model);
}

// With an infinite cost and a constant kernel (gamma 0) the steps never
// reach the tolerance: the solver stops at its bound with one warning line
// and the training ends with a model.
TEST_F(TrainSvm, SolverThatCannotConvergeStopsAtItsBound) {
  owned_set points;
  points.add(1, {0});
  points.add(-1, {1});
  points.add(1, {2});
  points.add(-1, {3});
  for (const double C : {INFINITY, NAN}) {
    SCOPED_TRACE(C);
    captured.clear();
    svm_settings s = rbf_settings(C);
    // The kernel becomes exp(0) = 1 for every pair of points, so the curvature along any step is 1
    // + 1 - 2 = 0.
    s.gamma = 0;
    trained_svm* model = train_svm(points.set(), &s);
    const std::string warning = "\nWarning: the solver stopped after " +
                                std::to_string(max_solver_steps(points.size())) +
                                " iterations without converging\n";
    EXPECT_EQ(max_solver_steps(points.size()), 10000000);
    const size_t at = captured.find(warning);
    ASSERT_NE(at, std::string::npos) << captured.substr(0, 200);
    EXPECT_EQ(captured.find(warning, at + 1), std::string::npos);
    ASSERT_NE(model, nullptr);
    free_trained_svm(model);
  }
  // Both values fit a bound of 100 steps per sample with a floor of 10000000: 4 samples stay at
  // the floor, a million reach 100000000.
  EXPECT_EQ(max_solver_steps(1000000), 100000000);
}

TEST(FitSigmoid, ReachesTheStationaryPointOfTheRegularisedLikelihood) {
  std::vector<double> f, labels;
  for (int i = 0; i < 40; ++i) {
    // Values run from -2 to 1.9. The sine term flips some labels near zero, so the classes are not
    // split cleanly at one threshold.
    double v = -2 + 0.1 * i;
    f.push_back(v);
    labels.push_back((v + 0.3 * std::sin(7.0 * i)) > 0 ? 1 : -1);
  }
  sigmoid_params ab = fit_sigmoid(40, f.data(), labels.data());
  EXPECT_LT(ab.A, 0) << "larger decision values mean class +1";
  double prior1 = 0;
  for (double y : labels) prior1 += y > 0;
  double prior0 = 40 - prior1;
  double g1 = 0, g2 = 0;
  for (int i = 0; i < 40; ++i) {
    // Targets are smoothed instead of 1 and 0: with 20 positives and 20 negatives they would be
    // 21/22 and 1/22.
    double t = labels[i] > 0 ? (prior1 + 1) / (prior1 + 2) : 1 / (prior0 + 2);
    double P = sigmoid_probability(f[i], ab.A, ab.B);
    // g1 and g2 are the derivatives of the negative log-likelihood by A and B; both vanish at the
    // minimum.
    g1 += f[i] * (t - P);
    g2 += t - P;
  }
  EXPECT_NEAR(g1, 0, 1e-5);
  EXPECT_NEAR(g2, 0, 1e-5);
}

using Probability = EngineOutput;

TEST_F(Probability, ClassifierProbabilitiesSumToOneAndPickTheLabel) {
  owned_set points;
  make_multi_class(points, 60, 3, 21);
  svm_settings s = rbf_settings(5);
  s.probability_estimates = 1;
  trained_svm* model = train_svm(points.set(), &s);
  ASSERT_NE(model->probA, nullptr);
  EXPECT_EQ(captured.find("Exceeds max_iter"), std::string::npos);
  for (int t = 0; t < points.size(); t += 6) {
    double prob[3];
    double label = predict_with_probabilities(model, points.set()->x[t], prob);
    EXPECT_NEAR(prob[0] + prob[1] + prob[2], 1, 1e-9);
    // The strict comparison keeps the earlier class when probabilities tie.
    int best = 0;
    for (int c = 1; c < 3; ++c)
      if (prob[c] > prob[best]) best = c;
    EXPECT_EQ(label, model->label[best]);
  }
  free_trained_svm(model);
}

TEST_F(Probability, RegressionGetsALaplaceScale) {
  owned_set points;
  make_regression(points, 40, 2, 4);
  svm_settings s = rbf_settings(1);
  s.svm_type = EPSILON_SVR;
  s.probability_estimates = 1;
  trained_svm* model = train_svm(points.set(), &s);
  ASSERT_NE(model->probA, nullptr);
  EXPECT_EQ(model->probB, nullptr);
  EXPECT_GT(model->probA[0], 0);
  EXPECT_LT(model->probA[0], 1) << "the noise is small";
  // Formatted with %g, so the stored scale is compared in its printed precision.
  char expected[64];
  std::snprintf(expected, sizeof expected, "sigma= %g\n", model->probA[0]);
  EXPECT_NE(captured.find(expected), std::string::npos) << captured;
  // For regression the probability argument must not be written, which this marker value shows.
  double untouched = 42;
  predict_with_probabilities(model, points.set()->x[0], &untouched);
  EXPECT_EQ(untouched, 42);
  free_trained_svm(model);
}

using CrossValidation = EngineOutput;

// The folds come from the shared generator in its current state, and each
// fold's model is trained on the other folds in split order.
TEST_F(CrossValidation, PredictsEveryFoldWithAModelOfTheOtherFolds) {
  owned_set points, extra;
  make_two_class(points, 30, 2, 8, 0.2);
  make_two_class(extra, 6, 2, 81);
  struct {
    int svm_type;
    bool with_extra;
  } cases[] = {{C_SVC, false}, {C_SVC, true}, {EPSILON_SVR, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.svm_type);
    svm_settings s = rbf_settings(2);
    s.svm_type = c.svm_type;
    const sample_set* more = c.with_extra ? extra.set() : nullptr;
    // An entry that no fold predicts would keep 1e9 and fail the comparison below.
    std::vector<double> target(30, 1e9);
    random_seed(77);
    cross_validate_with_extra(points.set(), more, &s, 4, target.data());

    // The same seed again, with the split as the first draw, reproduces the folds used inside the
    // call above.
    random_seed(77);
    fold_split split = c.svm_type == C_SVC ? stratified_folds(*points.set(), 4) : shuffled_folds(30, 4);
    for (int f = 0; f < 4; ++f) {
      std::vector<double> y;
      std::vector<sparse_feature*> x;
      for (int k = 0; k < 30; ++k) {
        // Fold f owns positions fold_start[f] up to, but not including, fold_start[f + 1] of perm;
        // everything else trains.
        if (k >= split.fold_start[f] && k < split.fold_start[f + 1]) continue;
        y.push_back(points.set()->y[split.perm[k]]);
        x.push_back(points.set()->x[split.perm[k]]);
      }
      // Extra samples follow the training part of every fold and are never predicted, so target
      // needs only 30 entries.
      for (int k = 0; more && k < more->count; ++k) {
        y.push_back(more->y[k]);
        x.push_back(more->x[k]);
      }
      sample_set train;
      train.count = static_cast<int>(y.size());
      train.y = y.data();
      train.x = x.data();
      trained_svm* model = train_svm(&train, &s);
      for (int k = split.fold_start[f]; k < split.fold_start[f + 1]; ++k)
        EXPECT_EQ(target[split.perm[k]], predict_label(model, points.set()->x[split.perm[k]])) << k;
      free_trained_svm(model);
    }
  }
}

// Settings the engine cannot run with end the program before any training.
TEST(SettingsDeathTest, InvalidSettingsAreRejected) {
  owned_set points;
  make_two_class(points, 6, 2, 1);
  struct {
    int svm_type, kernel_type;
    double tolerance;
    const char* message;
  } cases[] = {
      {5, RBF, 0.001, "svm_type 5"},
      {-1, RBF, 0.001, "svm_type -1"},
      {C_SVC, 7, 0.001, "kernel_type 7"},
      {C_SVC, RBF, 0, "tolerance 0 is not positive"},
      {NU_SVR, RBF, -1, "tolerance -1 is not positive"},
  };
  for (const auto& c : cases) {
    svm_settings s = rbf_settings();
    s.svm_type = c.svm_type;
    s.kernel_type = c.kernel_type;
    s.tolerance = c.tolerance;
    // The call runs in a child process, so its exit does not stop the loop; the message is matched
    // against the child's standard error.
    EXPECT_EXIT(train_svm(points.set(), &s), ::testing::ExitedWithCode(1), c.message);
    std::vector<double> target(6);
    EXPECT_EXIT(cross_validate(points.set(), &s, 3, target.data()), ::testing::ExitedWithCode(1), c.message);
  }
}

TEST(Settings, CopyDuplicatesWeightsAndClearsTheWarning) {
  svm_settings s = rbf_settings();
  int labels[] = {1, -1};
  double weights[] = {2, 3};
  s.weight_count = 2;
  s.weight_labels = labels;
  s.weights = weights;
  s.shrinking_warned = true;
  svm_settings* copy = copy_settings(&s);
  EXPECT_FALSE(copy->shrinking_warned);
  EXPECT_EQ(copy->C, s.C);
  // Stops the test if the arrays are shared, since freeing the copy's arrays would then free
  // locals of this function.
  ASSERT_NE(copy->weight_labels, labels);
  EXPECT_EQ(copy->weight_labels[1], -1);
  EXPECT_EQ(copy->weights[0], 2);
  // Releases the arrays and nulls the pointers but leaves the struct, which is freed on its own.
  free_settings_arrays(copy);
  EXPECT_EQ(copy->weights, nullptr);
  std::free(copy);

  // s still points at the local arrays; a count of zero alone must give the copy null pointers,
  // leaving just the struct to free.
  s.weight_count = 0;
  copy = copy_settings(&s);
  EXPECT_EQ(copy->weight_labels, nullptr);
  EXPECT_EQ(copy->weights, nullptr);
  std::free(copy);
}

}  // namespace
