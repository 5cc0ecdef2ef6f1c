#include <gtest/gtest.h>

#include <vector>

#include "covertree/label_vote.h"

namespace {

struct vote_case {
  std::vector<double> labels;
  double majority;
  double positives;
};

TEST(LabelVote, MajorityAndPositiveCount) {
  const vote_case cases[] = {
      {{1, -1, 1, -1}, 1, 2},      // the first label reaches (k+1)/2 = 2 votes
      {{1, -1, -1}, -1, 1},
      {{-1, 1, 1, 1}, 1, 3},
      {{2, 3, 1, 3, 1}, 1, 2},     // f lacks 3 votes: the last label other than f
      {{1, -1, 1, 1, -1}, 1, 3},
      {{-1}, -1, 0},
      {{7, 7}, 7, 0},
      {{}, -1, 0},
  };
  for (const vote_case& c : cases) {
    const int k = static_cast<int>(c.labels.size());
    EXPECT_EQ(majority_label(c.labels.data(), k), c.majority) << "k " << k;
    EXPECT_EQ(positive_count(c.labels.data(), k), c.positives) << "k " << k;
  }
}

struct plurality_case {
  std::vector<double> labels;  // labels of the node's points, in node order
  double expected;
};

// The node's points are stored out of order in the label table, so the
// vote must go through ind.
TEST(LabelVote, NodePluralityLabel) {
  const plurality_case cases[] = {
      {{1}, 1},
      {{1, -1, -1}, -1},
      {{1, -1}, 1},                 // equal counts: the label seen first
      {{-1, 1, 1, -1}, -1},
      {{2, 3, 3, 2, 3}, 3},
      {{5, 5, 5}, 5},
      {{-1001, 1, 1}, 1},           // no label value is special
  };
  for (const plurality_case& c : cases) {
    const int m = static_cast<int>(c.labels.size());
    std::vector<double> table(2 * m, 99);
    std::vector<int32_t> ind(m);
    for (int j = 0; j < m; ++j) {
      ind[j] = 2 * (m - 1 - j) + 1;
      table[ind[j]] = c.labels[j];
    }
    ct_node node{};
    node.ind = ind.data();
    node.point_count = m;
    EXPECT_EQ(node_plurality_label(&node, table.data()), c.expected) << "first label " << c.labels[0];
  }
}

}  // namespace
