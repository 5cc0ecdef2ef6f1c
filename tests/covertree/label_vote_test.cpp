#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "covertree/label_vote.h"
#include "tests/covertree/tree_fixture.h"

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
      {{2, 3, 1, 3, 1}, 3, 2},     // plurality: 3 and 1 tie, 3 comes first
      {{2, 1, 1, 1, 3}, 1, 3},     // 1 has 3 of 5 votes, the last label is 3
      {{3, 2, 2, 3, 1, 1, 1}, 1, 3},
      {{3, 2, 2, 3, 1}, 3, 1},     // 3 and 2 tie, 3 first
      {{-1, 1}, -1, 1},            // two classes: an even tie to the first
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

// With two classes the plurality vote is the earlier majority rule: the
// first label wins once it has (k + 1) / 2 votes, else the other one. Every
// sequence of two labels up to length 12.
TEST(LabelVote, TwoClassVoteIsTheMajorityRule) {
  for (int k = 1; k <= 12; ++k) {
    for (int bits = 0; bits < (1 << k); ++bits) {
      std::vector<double> labels(k);
      for (int j = 0; j < k; ++j) labels[j] = (bits >> j & 1) ? 1 : -1;
      const int first_votes = static_cast<int>(std::count(labels.begin(), labels.end(), labels[0]));
      const double majority = first_votes >= (k + 1) / 2 ? labels[0] : -labels[0];
      ASSERT_EQ(majority_label(labels.data(), k), majority) << "k " << k << " bits " << bits;
    }
  }
}

// More distinct labels than the vote keeps on the stack.
TEST(LabelVote, ManyDistinctLabels) {
  std::vector<double> labels;
  for (int c = 0; c < 40; ++c) labels.push_back(c);
  EXPECT_EQ(majority_label(labels.data(), 40), 0);  // all tied: the first
  labels.push_back(33);
  EXPECT_EQ(majority_label(labels.data(), 41), 33);
  labels.push_back(2);
  EXPECT_EQ(majority_label(labels.data(), 42), 2);  // 2 and 33 tie, 2 first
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
    node_reserve_points(&node, m);
    std::copy(ind.begin(), ind.end(), node.ind());
    EXPECT_EQ(node_plurality_label(&node, table.data()), c.expected) << "first label " << c.labels[0];
    free_points(&node);
  }
}

}  // namespace

namespace {

// Each point's label is its id, so a label list spells the order of points.
point_table id_labelled(point_table points) {
  for (int i = 0; i < points.size(); ++i) points.labels[i] = i;
  return points;
}

// The labels of the k nearest candidates of q, with the check that ranking
// them computed no distance beyond those of the search.
std::vector<double> nearest_labels(cover_tree* ct, tree_search& s, sparse_feature* q, int k) {
  prepare_query(*ct, s, q);
  const node_set* set = knn_candidates(*ct, s, q, k);
  std::vector<double> labels(k, -99);
  const int64_t before = s.dist_count;
  const int n = nearest_candidate_labels(*ct, s, set, k, labels.data());
  EXPECT_EQ(s.dist_count, before) << "ranking computed distances";
  labels.resize(n);
  return labels;
}

// On 0, 1, ..., 7 the candidate set of 1.6 for k = 3 starts with the far
// point 0; its first three points would outvote the nearest three.
TEST(NearestCandidates, VoteFollowsDistanceNotSetOrder) {
  point_table points = line_points({0, 1, 2, 3, 4, 5, 6, 7});
  const std::vector<double> vote_labels = {1, 1, -1, -1, 1, 1, -1, -1};
  points.labels = vote_labels;
  built_tree t(points);
  point_table query = line_points({1.6});
  cover_tree* ct = t.ct.get();
  tree_search& s = *t.search;

  prepare_query(*ct, s, query[0]);
  const node_set* set = knn_candidates(*ct, s, query[0], 3);
  std::vector<double> in_set_order;
  for (int j = 0; j < set->count && in_set_order.size() < 3; ++j)
    in_set_order.push_back(vote_labels[set->s[j]->ind()[0]]);
  ASSERT_EQ(majority_label(in_set_order.data(), 3), 1) << "the fixture no longer shows the fault";

  const std::vector<double> nearest = nearest_labels(ct, s, query[0], 3);
  EXPECT_EQ(nearest, (std::vector<double>{-1, 1, -1}));  // points 2, 1, 3
  EXPECT_EQ(majority_label(nearest.data(), 3), -1);
  EXPECT_EQ(positive_count(nearest.data(), 3), 1);
}

struct order_case {
  const char* name;
  std::vector<double> xs;      // training points on a line, label = id
  double query;
  int k;
  std::vector<double> taken;   // coordinates of the points taken, in order
};

TEST(NearestCandidates, TakesTheKNearestPointsNearestFirst) {
  const order_case cases[] = {
      {"k beyond the points: all, nearest first", {0, 1, 3, 7}, 2.9, 10, {3, 1, 0, 7}},
      {"k equal to the points", {0, 1, 3, 7}, 6, 4, {7, 3, 1, 0}},
      {"coincident points count one by one", {0, 5, 5, 5, 9}, 4.9, 2, {5, 5}},
      {"a node's points before a farther node", {0, 5, 9, 5}, 6, 3, {5, 5, 9}},
      {"no branching: one node holds all", {2, 2, 2}, 3, 2, {2, 2}},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.name);
    point_table points = id_labelled(line_points(c.xs));
    built_tree t(points);
    point_table query = line_points({c.query});
    std::vector<double> taken;
    for (double id : nearest_labels(t.ct.get(), *t.search, query[0], c.k)) taken.push_back(c.xs[static_cast<int>(id)]);
    EXPECT_EQ(taken, c.taken);
  }
}

// On a lattice many candidates lie at equal distances: the ranking is by
// distance, and among equal distances by position in the candidate set.
TEST(NearestCandidates, EqualDistancesKeepTheSetOrder) {
  point_table points;
  for (int a = 0; a < 7; ++a)
    for (int b = 0; b < 7; ++b) points.add({double(a), double(b)}, 0);
  built_tree t(points);
  cover_tree* ct = t.ct.get();
  tree_search& s = *t.search;
  point_table queries;
  for (double a : {0.0, 1.0, 2.5, 3.0}) queries.add({a, 3.0});
  int tied = 0;
  for (int q = 0; q < queries.size(); ++q) {
    for (int k : {4, 9}) {
      prepare_query(*ct, s, queries[q]);
      const node_set* set = knn_candidates(*ct, s, queries[q], k);
      std::vector<int> position(points.size(), -1);
      for (int j = 0; j < set->count; ++j) position[set->s[j]->ind()[0]] = j;
      std::vector<double> expected;
      for (int i = 0; i < points.size(); ++i) expected.push_back(tree_distance(points[i], queries[q], t.settings));
      std::sort(expected.begin(), expected.end());

      std::vector<const ct_node*> ranked;
      visit_nearest_points(s, set, k, [&](const ct_node* node, int) { ranked.push_back(node); });
      ASSERT_EQ(static_cast<int>(ranked.size()), k);
      for (int j = 0; j < k; ++j) {
        const double d = tree_distance(ranked[j]->x()[0], queries[q], t.settings);
        EXPECT_EQ(d, expected[j]) << "query " << q << " k " << k << " rank " << j;
        if (j == 0) continue;
        const double before = tree_distance(ranked[j - 1]->x()[0], queries[q], t.settings);
        if (d == before) {
          ++tied;
          EXPECT_LT(position[ranked[j - 1]->ind()[0]], position[ranked[j]->ind()[0]])
              << "query " << q << " k " << k << " rank " << j;
        }
      }
    }
  }
  EXPECT_GT(tied, 5);
}

}  // namespace
