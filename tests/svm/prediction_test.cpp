/*
 * Checks prediction on models built by hand, so each expected value can be worked out on paper.
 * Classification cases use a model whose offsets alone set the pairwise votes, while one-class and
 * regression cases share a single support vector under an RBF kernel. The probability tests call
 * the sigmoid and the coupling of pairwise estimates directly, without a model. The coupling test
 * swaps the global print hook to catch messages and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "data/print.h"
#include "svm/prediction.h"
#include "svm/trained_svm.h"
#include "tests/svm/svm_fixtures.h"

namespace {

// A classifier without support vectors: its decision values are -rho, so
// the offsets alone decide every vote.
struct offsets_only_model {
  trained_svm model;
  std::vector<double> rho;
  std::vector<int> labels, nr_sv;
  std::vector<double*> rows;  // nr_class-1 empty coefficient rows
  // The model only points into this object's own vectors, so a copy would still refer to the
  // source's storage. Members initialize in declaration order, so labels is already filled when
  // its size sets nr_sv and rows. At least one label is required, because size() - 1 wraps around
  // on an empty list.
  explicit offsets_only_model(std::vector<int> class_labels, std::vector<double> offsets)
      : rho(std::move(offsets)), labels(std::move(class_labels)), nr_sv(labels.size(), 0), rows(labels.size() - 1) {
    model.coefficients = rows.data();
    model.settings.svm_type = C_SVC;
    model.nr_class = static_cast<int>(labels.size());
    model.rho = rho.data();
    model.label = labels.data();
    model.nr_sv = nr_sv.data();
  }
};

TEST(PredictLabel, VotesAndTies) {
  const struct {
    const char* name;
    std::vector<int> labels;
    // Pairs run (0,1), (0,2), (1,2). With {-1, 1, -1} the values are 1, -1, 1, which vote for
    // labels 4, 9 and 8, one vote each.
    std::vector<double> rho;  // decision value of each pair is -rho
    double expected;
  } cases[] = {
      {"positive value votes for the first class", {5, 7}, {-1}, 5},
      {"zero votes for the second class", {5, 7}, {0}, 7},
      {"three-way tie goes to the first label", {4, 8, 9}, {-1, 1, -1}, 4},
      {"clear winner", {4, 8, 9}, {1, 1, 1}, 9},
      {"tie between the later two goes to the lower", {4, 8, 9}, {1, 1, -1}, 8},
      {"one class", {3}, {}, 3},
  };
  sparse_feature query[] = {{1, 0.5}, {0, 0}};
  for (const auto& c : cases) {
    offsets_only_model m(c.labels, c.rho);
    EXPECT_EQ(predict_label(&m.model, query), c.expected) << c.name;
  }
}

TEST(PredictLabel, OneClassSignAndRegressionValue) {
  sparse_feature sv[] = {{1, 1.0}, {0, 0}};
  sparse_feature* svs[] = {sv};
  double coef[] = {2.0};
  double* rows[] = {coef};
  // Same point as the support vector, so the squared distance is 0, K is exp(0) = 1 and the
  // decision value is 2 - rho; for rho = -1 that gives 3.
  sparse_feature query[] = {{1, 1.0}, {-3, 0}};
  const struct {
    int svm_type;
    double rho, expected;
  } cases[] = {
      {ONE_CLASS, 1.5, 1},         // 2 K(x, x) - 1.5 > 0
      {ONE_CLASS, 2.0, -1},        // exactly 0 counts as outside
      {EPSILON_SVR, 0.5, 1.5},     // the decision value itself
      {NU_SVR, -1.0, 3.0},
  };
  for (const auto& c : cases) {
    trained_svm model;
    model.settings.svm_type = c.svm_type;
    model.settings.kernel_type = RBF;
    model.settings.gamma = 1;
    model.nr_class = 2;
    model.total_sv = 1;
    model.SV = svs;
    model.coefficients = rows;
    double rho = c.rho;
    model.rho = &rho;
    EXPECT_DOUBLE_EQ(predict_label(&model, query), c.expected) << c.svm_type;
  }
}

TEST(SigmoidProbability, StableAtBothEnds) {
  EXPECT_DOUBLE_EQ(sigmoid_probability(0, 1, 0), 0.5);
  EXPECT_NEAR(sigmoid_probability(2, -1, 0.5), 1 / (1 + std::exp(-1.5)), 1e-15);
  // exp(1000) overflows a double, so both tails must reach their limits without dividing infinity
  // by infinity.
  EXPECT_NEAR(sigmoid_probability(1000, 1, 0), 0, 1e-300);
  EXPECT_DOUBLE_EQ(sigmoid_probability(-1000, 1, 0), 1);
  // The product 1e308 * 10 is itself infinite before any exponential is taken.
  EXPECT_FALSE(std::isnan(sigmoid_probability(1e308, 10, 0)));
}

std::string coupling_output;
void capture(const char* text) { coupling_output += text; }

// Pairwise probabilities that come from true class probabilities q,
// r_ij = q_i / (q_i + q_j), are coupled back to q.
TEST(CouplePairwiseProbabilities, RecoversConsistentProbabilities) {
  print_hook = capture;
  const std::vector<std::vector<double>> truths = {{0.5, 0.5}, {0.7, 0.2, 0.1}, {0.1, 0.2, 0.3, 0.4}, {0.25, 0.25, 0.25, 0.25}};
  for (const auto& q : truths) {
    int k = static_cast<int>(q.size());
    std::vector<double> r(k * k, 0), p(k);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j)
        if (i != j) r[i * k + j] = q[i] / (q[i] + q[j]);
    couple_pairwise_probabilities(k, r.data(), p.data());
    double sum = 0;
    for (int t = 0; t < k; ++t) {
      // Looser than the check on the sum: single probabilities may be slightly off, but they must
      // still add up to 1.
      EXPECT_NEAR(p[t], q[t], 5e-3) << "k=" << k << " t=" << t;
      sum += p[t];
    }
    EXPECT_NEAR(sum, 1, 1e-9);
  }
  // Inconsistent pairwise estimates still give a distribution.
  const double r[9] = {0, 0.9, 0.1, 0.1, 0, 0.9, 0.9, 0.1, 0};
  double p[3];
  // Class 0 beats 1, 1 beats 2 and 2 beats 0, each with 0.9, so no class is favoured.
  couple_pairwise_probabilities(3, r, p);
  EXPECT_NEAR(p[0] + p[1] + p[2], 1, 1e-9);
  EXPECT_NEAR(p[0], 1.0 / 3, 1e-3) << "the cycle is symmetric";
  EXPECT_EQ(coupling_output, "") << "every coupling converged";
  // EXPECT failures do not leave the test early, so the hook is restored even when a check above
  // fails.
  print_hook = print_to_stdout;
}

TEST(ClassLabels, CountAndCopy) {
  offsets_only_model m({4, 8, 9}, {0, 0, 0});
  EXPECT_EQ(class_count(&m.model), 3);
  int out[3] = {0, 0, 0};
  copy_labels(&m.model, out);
  EXPECT_EQ(out[2], 9);
  trained_svm regression;
  regression.settings.svm_type = EPSILON_SVR;
  regression.nr_class = 2;
  // The regression model is given no labels, so the marker -5 must survive the call.
  int untouched[2] = {-5, -5};
  copy_labels(&regression, untouched);
  EXPECT_EQ(untouched[0], -5);
}

}  // namespace
