/*
 * Trains one SVM per local problem of a small tree, then checks the two steps of a prediction.
 * model_for_point must route a query to the model of the stored point it matches, and
 * positive_probability must turn that model's answer into the probability of label 1. Queries are
 * copies of training points, so the expected model can be read from lpm_ind.
 */
#include "local/local_predict.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/tree_search.h"
#include "local/machine_model.h"
#include "data/print.h"
#include "local/local_machine.h"
#include "local/local_problems.h"
#include "tests/local/dense_points.h"

namespace {

// A tree with its local problems, one SVM trained per problem.
struct trained_fixture {
  // Member order matters: the tree is given the address of settings, ct refers into model, and
  // search is built on ct. Reverse destruction then ends search first and settings last.
  svm_settings settings;
  machine_model model;
  cover_tree& ct;  // the model's tree
  sample_set* prob;
  std::unique_ptr<tree_search> search;

  // K and KP must be set before createLocalProbs, which reads them, and training must follow it
  // because n_local_probs is known only then.
  trained_fixture(dense_points& points, int K, int KP, bool probabilities)
      : settings(make_settings(probabilities)), model(new cover_tree(&settings, 0, true)), ct(*model.tree) {
    print_hook = print_nothing;
    prob = add_points(&ct, points.set());
    model.K = K;
    model.KP = KP;
    search = std::make_unique<tree_search>(ct, tree_search::seed::from_build);
    createLocalProbs(&model, *search);
    for (int p = 0; p < model.n_local_probs; ++p) {
      problem_set set(&model, p);
      model.local_models[p] = train_svm(set.get(), &settings);
    }
  }
  static svm_settings make_settings(bool probabilities) {
    svm_settings s;
    s.kernel_type = RBF;
    s.gamma = 0.5;
    s.C = 10;
    s.probability_estimates = probabilities ? 1 : 0;
    return s;
  }
};

// A vector equal to another but stored apart, as a test point would be.
std::vector<sparse_feature> copy_of(const sparse_feature* x) {
  std::vector<sparse_feature> v;
  // Any index of 0 or below ends a vector, so the stored point's own sentinel is left out.
  for (; x->index > 0; ++x) v.push_back(*x);
  v.push_back({-1000, 0.0});
  return v;
}

TEST(ModelForPoint, TrainingPointIsRoutedToItsOwnModel) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> coord(-5, 5);
  std::vector<std::vector<double>> rows;
  std::vector<double> labels;
  for (int i = 0; i < 120; ++i) {
    rows.push_back({coord(gen), coord(gen)});
    // Label 1 means coordinates of equal sign: (2, 3) gets 1 and (2, -3) gets -1.
    labels.push_back(rows.back()[0] * rows.back()[1] > 0 ? 1 : -1);
  }
  dense_points points(rows, labels);
  trained_fixture f(points, 15, 7, false);
  ASSERT_GT(f.model.n_local_probs, 3);
  // All queries stay alive: node caches know vectors by address.
  std::vector<std::vector<sparse_feature>> queries;
  for (int i = 0; i < points.set()->count; ++i) queries.push_back(copy_of(points.x(i)));
  for (int i = 0; i < points.set()->count; ++i) {
    std::vector<sparse_feature>& query = queries[i];
    // Compares model pointers, so another model that merely predicts alike would fail.
    EXPECT_EQ(model_for_point(&f.model, *f.search, query.data()), f.model.local_models[f.prob->lpm_ind[i]]) << "point " << i;
    // The query's own self value is set; nothing else of it changes.
    EXPECT_DOUBLE_EQ(query.back().value, rows[i][0] * rows[i][0] + rows[i][1] * rows[i][1]);
    EXPECT_EQ(query.back().index, -1000);
  }
}

TEST(ModelForPoint, CoincidentPointsFollowTheNodesFirstPoint) {
  // Four copies at 3 in one node; KP 1 leaves three of them to the fallback.
  dense_points points(on_a_line({0, 3, 3, 3, 3, 8, 11}), {-1, 1, 1, -1, 1, -1, 1});
  trained_fixture f(points, 3, 1, false);
  for (int i = 0; i < points.set()->count; ++i) ASSERT_GE(f.prob->lpm_ind[i], 0) << "point " << i;
  std::vector<sparse_feature> query = copy_of(points.x(3));
  // The query equals points 1 to 4 alike. The expected model is that of point 1, the first in the
  // node, even though the copy was made from point 3.
  EXPECT_EQ(model_for_point(&f.model, *f.search, query.data()), f.model.local_models[f.prob->lpm_ind[1]]);
}

TEST(PositiveProbability, ClassOneProbabilityOfTheLocalModel) {
  struct row {
    double label_a, label_b;
  };
  // One label everywhere: certain of class 1, or never saw it, whether or
  // not the model was trained for probabilities.
  for (bool probabilities : {true, false})
  for (const row& r : {row{1, 1}, row{-1, -1}}) {
    dense_points points(on_a_line({0, 1, 2, 3, 4, 5}), {r.label_a, r.label_b, r.label_a, r.label_b, r.label_a, r.label_b});
    // K and KP equal the six points, so one problem can take them all.
    trained_fixture f(points, 6, 6, probabilities);
    lkm_param lkm;
    local_machine machine(&lkm, points.set());
    // The machine's smart pointer would delete a model that is a member of f. The check before the
    // release is therefore an EXPECT: a failing ASSERT would return early and skip it.
    machine.model.reset(&f.model);  // lent: released below
    machine.search = std::make_unique<tree_search>(f.ct);
    std::vector<sparse_feature> query = copy_of(points.x(2));
    EXPECT_EQ(positive_probability(&machine, query.data()), r.label_a == 1 ? 1.0 : 0.0)
        << "label " << r.label_a << (probabilities ? " with" : " without") << " probabilities";
    machine.model.release();  // owned by the fixture
  }
}

TEST(PositiveProbability, TwoClassModelGivesItsEstimateForLabelOne) {
  std::vector<double> positions, labels;
  for (int i = 0; i < 40; ++i) {
    positions.push_back(i * 0.25);
    labels.push_back(i < 20 ? -1 : 1);
  }
  dense_points points(on_a_line(positions), labels);
  trained_fixture f(points, 40, 40, true);
  // With K and KP at 40 a single problem covers all points, which lets slot 0 serve as the
  // reference for every query.
  ASSERT_EQ(f.model.n_local_probs, 1);
  const trained_svm* model = f.model.local_models[0];
  // The probabilities follow the order of the model's label array, so the place of label 1 is
  // looked up.
  const int pos = model->label[0] == 1 ? 0 : 1;
  std::vector<std::vector<sparse_feature>> queries;
  for (int i : {0, 19, 20, 39}) queries.push_back(copy_of(points.x(i)));
  int q = 0;
  // Points 19 and 20, at 4.75 and 5.0, lie on either side of the label change; 0 and 39 are the
  // far ends.
  for (int i : {0, 19, 20, 39}) {
    std::vector<sparse_feature>& query = queries[q++];
    const double p = positive_probability(&f.model, *f.search, query.data());
    double probs[2];
    predict_with_probabilities(model, query.data(), probs);
    EXPECT_DOUBLE_EQ(p, probs[pos]) << "point " << i;
    EXPECT_EQ(p > 0.5, labels[i] == 1) << "point " << i;
  }
}

}  // namespace
