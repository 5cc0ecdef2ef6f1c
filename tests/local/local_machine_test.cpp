/*
 * Checks what constructing a local_machine prepares from its parameters and samples: a selector,
 * and a subset of positives when add_positives asks for one. The model and the training problem
 * stay null at this stage.
 */
#include "local/local_machine.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/local/dense_points.h"

namespace {

TEST(LocalMachine, PositiveSubsetHoldsTheSamplesLabelledExactlyOne) {
  struct row {
    int add_positives;
    std::vector<double> labels;
    std::vector<int> positives;  // expected sample ids; unused when null
    bool built;
  };
  const row cases[] = {
      {1, {1, -1, 2, 1.0, 0, 1}, {0, 3, 5}, true},  // 2 and 0 are not class 1
      {1, {-1, 2, 0}, {}, true},                    // none: empty subset
      {0, {1, -1, 1}, {}, false},
  };
  for (const row& c : cases) {
    // Every point lies at 0.5, so only the labels can decide which samples enter the subset.
    dense_points points(on_a_line(std::vector<double>(c.labels.size(), 0.5)), c.labels);
    lkm_param lkm;
    lkm.add_positives = c.add_positives;
    local_machine machine(&lkm, points.set());
    EXPECT_EQ(machine.model, nullptr);
    EXPECT_EQ(machine.prob, nullptr);
    ASSERT_NE(machine.selector, nullptr);
    if (!c.built) {
      EXPECT_EQ(machine.positives, nullptr);
      continue;
    }
    ASSERT_NE(machine.positives, nullptr);
    ASSERT_EQ(machine.positives->count, static_cast<int>(c.positives.size()));
    for (std::size_t k = 0; k < c.positives.size(); ++k) {
      // Compares addresses: the subset shares the samples' vectors and keeps their order.
      EXPECT_EQ(machine.positives->x[k], points.x(c.positives[k]));
      EXPECT_EQ(machine.positives->y[k], 1.0);
    }
  }
}

TEST(LocalMachine, SelectorTakesTheSelectionMeasure) {
  dense_points points(on_a_line({1, 2}), {1, -1});
  lkm_param lkm;
  lkm.selection_measure = 3;
  local_machine machine(&lkm, points.set());
  EXPECT_EQ(machine.selector->measure, 3);
  // Ten folds come from the defaults, as the test sets only the measure.
  EXPECT_EQ(machine.selector->folds, 10);
}

}  // namespace
