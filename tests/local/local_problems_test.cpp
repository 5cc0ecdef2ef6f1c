#include "local/local_problems.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/node_pool.h"
#include "covertree/tree_search.h"
#include "local/machine_model.h"
#include "data/kernel.h"
#include "tests/local/dense_points.h"

namespace {

// A base-2 tree over `points` with the given K and KP, problems not yet built.
struct tree_fixture {
  svm_settings settings;
  machine_model model;
  cover_tree& ct;  // the model's tree
  sample_set* prob;
  std::unique_ptr<tree_search> search;  // continuing the build's caches, as a training's

  tree_fixture(dense_points& points, int K, int KP, bool silent = true)
      : settings(rbf()), model(new cover_tree(&settings, 0, true)), ct(*model.tree) {
    prob = add_points(&ct, points.set());
    search = std::make_unique<tree_search>(ct, tree_search::seed::from_build);
    ct.silent = silent;
    model.K = K;
    model.KP = KP;
  }
  static svm_settings rbf() {
    svm_settings s;
    s.kernel_type = RBF;
    return s;
  }
  const local_problem& problem(int p) const { return *model.problems[p]; }
};

// Rank of point-table position id in the first `limit` entries of problem
// p, or -1.
int rank_in(const local_problem& pr, int id, int limit) {
  for (int m = 0; m < std::min(limit, pr.count); ++m)
    if (pr.ids[m] == id) return m;
  return -1;
}

// Every point sits where its assignment says, with the smallest rank any
// problem gives it among its first min(K, KP) points and, among equal
// ranks, the problem created first.
void expect_assignment_rule(const tree_fixture& f) {
  const int window = std::min(f.model.K, f.model.KP);
  for (int i = 0; i < f.prob->count; ++i) {
    int best_rank = -1, best_problem = -1;
    for (int p = 0; p < f.model.n_local_probs; ++p) {
      const int r = rank_in(f.problem(p), i, window);
      if (r >= 0 && (best_rank < 0 || r < best_rank)) best_rank = r, best_problem = p;
    }
    ASSERT_GE(best_rank, 0) << "point " << i << " is in no problem's window";
    EXPECT_EQ(f.prob->k_rank[i], best_rank) << "point " << i;
    EXPECT_EQ(f.prob->lpm_ind[i], best_problem) << "point " << i;
  }
}

// Every problem holds K distinct points in ascending distance from its
// rank-0 point; its training set has their vectors and labels in that order.
void expect_sorted_problems(tree_fixture& f) {
  for (int p = 0; p < f.model.n_local_probs; ++p) {
    const local_problem& pr = f.problem(p);
    ASSERT_EQ(pr.count, f.model.K);
    std::vector<int> ids(pr.ids, pr.ids + pr.count);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "problem " << p;
    problem_set set(&f.model, p);
    const sample_set* t = set.get();
    ASSERT_EQ(t->count, pr.count);
    double last = 0;
    for (int m = 0; m < pr.count; ++m) {
      ASSERT_GE(pr.ids[m], 0);
      ASSERT_LT(pr.ids[m], f.prob->count);
      EXPECT_EQ(t->x[m], f.prob->x[pr.ids[m]]);
      EXPECT_EQ(sample_id(t->x[m]), pr.ids[m]);
      EXPECT_EQ(t->y[m], f.prob->y[pr.ids[m]]);
      const double d = tree_distance(t->x[0], t->x[m], f.settings);
      EXPECT_GE(d, last) << "problem " << p << " rank " << m;
      last = d;
    }
  }
}

// n points drawn uniformly from [0, 10)^2 with `seed`. With `repeat` > 0,
// every repeat-th point is a copy of an earlier one instead of a draw.
std::vector<std::vector<double>> random_plane(int n, unsigned seed, int repeat = 0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> coord(0, 10);
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i)
    rows.push_back(repeat > 0 && i % repeat == repeat - 1 ? rows[i / 2]
                                                          : std::vector<double>{coord(gen), coord(gen)});
  return rows;
}

// Label -1 for every `period`-th point from the first, 1 for the others.
std::vector<double> periodic_labels(int n, int period) {
  std::vector<double> labels;
  for (int i = 0; i < n; ++i) labels.push_back(i % period ? 1 : -1);
  return labels;
}

TEST(LocalProblems, RandomDataFollowTheAssignmentRule) {
  const std::vector<std::vector<double>> rows = random_plane(300, 7);
  const std::vector<double> labels = periodic_labels(300, 3);
  struct sizes {
    int K, KP;
  };
  for (const sizes& s : {sizes{20, 10}, sizes{12, 12}, sizes{8, 30}, sizes{1, 1}}) {
    SCOPED_TRACE("K " + std::to_string(s.K) + " KP " + std::to_string(s.KP));
    dense_points points(rows, labels);
    tree_fixture f(points, s.K, s.KP);
    createLocalProbs(&f.model, *f.search);
    ASSERT_GT(f.model.n_local_probs, 1);
    expect_sorted_problems(f);
    expect_assignment_rule(f);
    // The fixture must exercise both halves of the rule: a point met at its
    // best rank in more than one problem, and one met at a worse rank first.
    if (s.K > 1) {
      int ties = 0, takeovers = 0;
      const int window = std::min(s.K, s.KP);
      for (int i = 0; i < f.prob->count; ++i) {
        int first_rank = -1, at_best = 0;
        for (int p = 0; p < f.model.n_local_probs; ++p) {
          const int r = rank_in(f.problem(p), i, window);
          if (r < 0) continue;
          if (first_rank < 0) first_rank = r;
          if (r == f.prob->k_rank[i]) ++at_best;
        }
        ties += at_best > 1;
        takeovers += first_rank > f.prob->k_rank[i];
      }
      EXPECT_GT(ties, 0);
      EXPECT_GT(takeovers, 0);
    }
  }
}

TEST(LocalProblems, SetOfExactlyKPointsIsTheFirstProblem) {
  dense_points points(on_a_line({0, 1, 3, 7, 8}), {1, -1, 1, -1, 1});
  tree_fixture f(points, 5, 2);
  createLocalProbs(&f.model, *f.search);
  const local_problem& first = f.problem(0);
  for (int i = 0; i < 5; ++i) EXPECT_GE(rank_in(first, i, 5), 0) << "point " << i;
  // Its centre is the search start's point, nearest first.
  EXPECT_EQ(f.prob->x[first.ids[0]], f.ct.tree->tmp_root->s[0]->x()[0]);
  expect_sorted_problems(f);
  expect_assignment_rule(f);
  // Later problems only for nodes that still held an unassigned point.
  for (int p = 1; p < f.model.n_local_probs; ++p) {
    const int centre = f.problem(p).ids[0];
    EXPECT_EQ(f.prob->lpm_ind[centre], p) << "problem " << p;
  }
}

TEST(LocalProblems, CoincidentPointsTakeTheFirstRanksAndAllGetAModel) {
  // Three copies at 5 share one node; KP 2 lets its problem assign only two.
  dense_points points(on_a_line({0, 5, 5, 9, 5, 14, 20}), {1, 1, -1, 1, 1, -1, -1});
  tree_fixture f(points, 4, 2);
  createLocalProbs(&f.model, *f.search);
  const int copies[] = {1, 2, 4};
  int holder = -1;
  for (int p = 0; p < f.model.n_local_probs && holder < 0; ++p)
    for (int c : copies)
      if (f.problem(p).ids[0] == c) holder = p;
  ASSERT_GE(holder, 0);
  for (int c : copies) {
    const int r = rank_in(f.problem(holder), c, 4);
    EXPECT_GE(r, 0);
    EXPECT_LT(r, 3);
  }
  int left_over = 0;
  for (int i = 0; i < f.prob->count; ++i) {
    ASSERT_GE(f.prob->lpm_ind[i], 0) << "point " << i;
    EXPECT_LT(f.prob->lpm_ind[i], f.model.n_local_probs) << "point " << i;
    EXPECT_GE(f.prob->k_rank[i], 0) << "point " << i;
    left_over += f.prob->k_rank[i] >= f.model.KP;
  }
  // The copy the problem could not take shares the model of the others, at
  // a rank beyond the assigned ones: its place in that problem's list.
  EXPECT_EQ(f.prob->lpm_ind[1], f.prob->lpm_ind[2]);
  EXPECT_EQ(f.prob->lpm_ind[1], f.prob->lpm_ind[4]);
  EXPECT_EQ(left_over, 1);
  for (int i : {1, 2, 4}) {
    if (f.prob->k_rank[i] < f.model.KP) continue;
    EXPECT_EQ(f.prob->k_rank[i], rank_in(f.problem(f.prob->lpm_ind[i]), i, 4));
  }
}

// More coincident points than a problem's K: the problem assigns KP of them;
// the rest keep its model, at their place in its list (ranks KP .. K-1) or,
// outside it, at KP. Rank 0 is the centre's alone, one point per problem.
TEST(LocalProblems, LeftOverCoincidentPointsNeverTakeRankZero) {
  struct row {
    int copies, K, KP;
    int at_KP;  // points of rank KP: the one at that place and those outside the list
  };
  for (const row& r : {row{300, 60, 30, 241}, row{5, 3, 1, 3}, row{40, 40, 40, 0}}) {
    SCOPED_TRACE(std::to_string(r.copies) + " copies, K " + std::to_string(r.K) + ", KP " +
                 std::to_string(r.KP));
    const std::vector<double> labels(r.copies, 1);
    dense_points points(on_a_line(std::vector<double>(r.copies, 2.5)), labels);
    tree_fixture f(points, r.K, r.KP);
    createLocalProbs(&f.model, *f.search);
    ASSERT_EQ(f.model.n_local_probs, 1);
    std::vector<int> per_rank(r.K + 1, 0);
    for (int i = 0; i < f.prob->count; ++i) {
      EXPECT_EQ(f.prob->lpm_ind[i], 0) << "point " << i;
      ASSERT_GE(f.prob->k_rank[i], 0) << "point " << i;
      ASSERT_LT(f.prob->k_rank[i], r.K + 1) << "point " << i;
      ++per_rank[f.prob->k_rank[i]];
      const int place = rank_in(f.problem(0), i, r.K);
      EXPECT_EQ(f.prob->k_rank[i], place >= 0 ? place : r.KP) << "point " << i;
    }
    EXPECT_EQ(per_rank[0], f.model.n_local_probs);
    EXPECT_EQ(per_rank[r.KP], r.at_KP);
  }
}

TEST(LocalProblems, SizesOutsideTheirRangeAreLimited) {
  struct row {
    int K, KP, want_K, want_KP;
  };
  for (const row& r : {row{50, 25, 6, 25}, row{4, 0, 4, 1}, row{3, -2, 3, 1}}) {
    dense_points points(on_a_line({0, 1, 3, 7, 8, 12}), {1, -1, 1, -1, 1, 1});
    tree_fixture f(points, r.K, r.KP);
    createLocalProbs(&f.model, *f.search);
    EXPECT_EQ(f.model.K, r.want_K);
    EXPECT_EQ(f.model.KP, r.want_KP);
    expect_sorted_problems(f);
    expect_assignment_rule(f);
  }
}

TEST(LocalProblems, TreeWithoutBranchingStillGetsItsProblem) {
  struct row {
    std::vector<double> positions;
    int KP;
  };
  for (const row& r : {row{{4}, 1}, row{{2, 2, 2}, 1}, row{{2, 2, 2}, 5}}) {
    const std::vector<double> labels(r.positions.size(), 1);
    dense_points points(on_a_line(r.positions), labels);
    tree_fixture f(points, 10, r.KP);
    createLocalProbs(&f.model, *f.search);
    ASSERT_EQ(f.model.n_local_probs, 1);
    EXPECT_EQ(f.problem(0).count, static_cast<int>(r.positions.size()));
    for (int i = 0; i < f.prob->count; ++i) EXPECT_EQ(f.prob->lpm_ind[i], 0);
  }
}

// A node's children, the one place this file reads them.
std::vector<ct_node*> children_of(ct_node* node) {
  return std::vector<ct_node*>(node->children(), node->children() + node->n_children);
}

// The walk as a list of every node of each level, built in the order of the
// list: the order the problems must follow. Returns the nodes of the level
// below each level and counts the levels that hold leaves and inner nodes.
std::vector<int> walk_every_node(machine_model* m, tree_search& search, int* mixed_levels) {
  const ct_tree* tree = m->tree->tree;
  candidate_buffer candidates;
  std::vector<ct_node*> level{tree->tmp_root->s[0]};
  std::vector<int> below;
  *mixed_levels = 0;
  for (int l = tree->rt_max_lev; l >= tree->rt_min_lev || l == tree->rt_max_lev; --l) {
    for (ct_node* node : level) build_local_problem(m, search, candidates, node);
    std::vector<ct_node*> next;
    int leaves = 0;
    for (ct_node* node : level) {
      if (is_leaf(node)) {
        ++leaves;
        continue;
      }
      const std::vector<ct_node*> children = children_of(node);
      next.insert(next.end(), children.begin(), children.end());
    }
    *mixed_levels += leaves > 0 && leaves < static_cast<int>(level.size());
    below.push_back(static_cast<int>(next.size()));
    level.swap(next);
  }
  return below;
}

// The printed node counts of the level lines.
std::vector<int> printed_level_counts(const std::string& out) {
  std::vector<int> counts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    int level = 0, nodes = 0;
    if (std::sscanf(line.c_str(), "createLocalProbs: level %d [max %*d min %*d] (%d nodes", &level,
                    &nodes) == 2)
      counts.push_back(nodes);
  }
  return counts;
}

// The walk keeps only what it needs of each level; it must still meet the
// nodes, build the problems and count the levels as a walk over every node.
TEST(LocalProblems, TheWalkFollowsEveryLevelInItsParentsOrder) {
  // Every tenth point repeats an earlier one: nodes of several points.
  const std::vector<std::vector<double>> rows = random_plane(400, 11, 10);
  const std::vector<double> labels = periodic_labels(400, 4);
  struct sizes {
    int K, KP;
  };
  for (const sizes& s : {sizes{6, 3}, sizes{1, 1}, sizes{30, 30}}) {
    SCOPED_TRACE("K " + std::to_string(s.K) + " KP " + std::to_string(s.KP));
    dense_points points(rows, labels), same(rows, labels);
    tree_fixture walked(points, s.K, s.KP, false), reference(same, s.K, s.KP);
    testing::internal::CaptureStdout();
    createLocalProbs(&walked.model, *walked.search);
    const std::vector<int> printed = printed_level_counts(testing::internal::GetCapturedStdout());
    int mixed_levels = 0;
    EXPECT_EQ(printed, walk_every_node(&reference.model, *reference.search, &mixed_levels));
    EXPECT_GT(mixed_levels, 1);
    ASSERT_EQ(walked.model.n_local_probs, reference.model.n_local_probs);
    ASSERT_GT(walked.model.n_local_probs, 1);
    for (int p = 0; p < walked.model.n_local_probs; ++p) {
      const local_problem& a = walked.problem(p);
      const local_problem& b = reference.problem(p);
      ASSERT_EQ(std::vector<int>(a.ids, a.ids + a.count), std::vector<int>(b.ids, b.ids + b.count))
          << "problem " << p;
    }
  }
}

TEST(LocalProblems, ProgressLines) {
  dense_points points(on_a_line({0, 1, 3}), {1, -1, 1});
  tree_fixture loud(points, 1, 1, false);
  const int64_t dists_before = loud.search->dist_count;
  testing::internal::CaptureStdout();
  createLocalProbs(&loud.model, *loud.search);
  const std::string out = testing::internal::GetCapturedStdout();
  const int64_t made = loud.search->dist_count - dists_before;
  EXPECT_EQ(out,
            "\n--- START CALC LOCAL PROBS ---\n"
            "createLocalProbs: level 2 [max 2 min -1] (2 nodes 1 local probs) ------------- \n"
            "createLocalProbs: level 1 [max 2 min -1] (1 nodes 2 local probs) ------------- \n"
            "createLocalProbs: level 0 [max 2 min -1] (2 nodes 2 local probs) ------------- \n"
            "createLocalProbs: level -1 [max 2 min -1] (0 nodes 3 local probs) ------------- \n"
            "\n--- CALC LOCAL PROBS ---\n"
            "Built 3 local probs [total 3] [k = 1, kp = 1]\n"
            "Calculated dists " + std::to_string(made) + " [total " +
                std::to_string(loud.ct.dist_count + loud.search->dist_count) + "]\n"
            "--- ---------------- ---\n");

  dense_points again(on_a_line({0, 1, 3}), {1, -1, 1});
  tree_fixture quiet(again, 1, 1, true);
  testing::internal::CaptureStdout();
  createLocalProbs(&quiet.model, *quiet.search);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(quiet.model.n_local_probs, 3);
}

}  // namespace
