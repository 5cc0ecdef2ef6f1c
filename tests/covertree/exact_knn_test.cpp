#include "covertree/exact_knn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "covertree/leaf_scan.h"
#include "covertree/queries.h"
#include "covertree/subtree_bounds.h"
#include "tests/covertree/tree_fixture.h"

namespace {

// (distance, position) of every point of the tree, each with the distance
// of its leaf's point, as a search ranks them.
using ranked = std::vector<std::pair<double, int>>;

ranked rank_points(ranked all) {
  std::sort(all.begin(), all.end());
  return all;
}

ranked brute_force(const built_tree& t, const sparse_feature* q) {
  ranked all;
  walk_tree(t.root(), 0, [&](ct_node* n, int) {
    if (!is_leaf(n)) return;
    const double d = tree_distance(q, n->x()[0], t.settings);
    for (int j = 0; j < n->point_count; ++j) all.emplace_back(d, n->ind()[j]);
  });
  return rank_points(all);
}

ranked searched(exact_knn& search, const sparse_feature* q, int k) {
  ranked all;
  const int found = search.search(q, k);
  for (int j = 0; j < found; ++j) {
    const ct_node* leaf = search.leaf(j);
    for (int p = 0; p < leaf->point_count; ++p) all.emplace_back(search.distance(j), leaf->ind()[p]);
  }
  return rank_points(all);
}

point_table grid_with_copies(int n, unsigned seed) {
  // Small integer coordinates: many equal distances; every fifth point a
  // copy of an earlier one.
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> c(0, 4);
  point_table t;
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    if (i % 5 == 4)
      rows.push_back(rows[i / 3]);
    else
      rows.push_back({double(c(gen)), double(c(gen)), double(c(gen))});
    t.add(rows.back());
  }
  return t;
}

point_table sparse_rows(int n, unsigned seed) {
  // 40 features, each present with probability 0.15: the vectors hold
  // different index sets, and zeros are left out.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::bernoulli_distribution present(0.15);
  point_table t;
  for (int i = 0; i < n; ++i) {
    std::vector<double> c(40, 0.0);
    for (double& v : c)
      if (present(gen)) v = u(gen);
    t.add(c);
  }
  return t;
}

struct fixture_case {
  const char* name;
  point_table (*points)(unsigned seed);
  int kernel;
  int pen;
};

const fixture_case cases[] = {
    {"grid ties and copies, -R 0", [](unsigned s) { return grid_with_copies(400, s); }, LINEAR, 0},
    {"grid ties and copies, -R 1", [](unsigned s) { return grid_with_copies(400, s); }, RBF, 1},
    {"uniform 2-D", [](unsigned s) { return random_points(600, 2, s); }, RBF, 1},
    {"sparse rows", [](unsigned s) { return sparse_rows(500, s); }, LINEAR, 1},
    {"high dimension (80)", [](unsigned s) { return random_points(300, 80, s); }, RBF, 0},
    {"one point repeated", [](unsigned) { return line_points(std::vector<double>(30, 2.5)); }, LINEAR, 1},
};

TEST(ExactKnn, FindsTheNearestPointsOfBruteForceTiesIncluded) {
  for (const fixture_case& fc : cases) {
    SCOPED_TRACE(fc.name);
    point_table points = fc.points(5);
    // Fresh queries: points of the same kind not in the tree, and the origin.
    point_table fresh = fc.points(6);
    fresh.add({0.0});
    svm_settings settings;
    settings.kernel_type = fc.kernel;
    built_tree t(points, fc.pen);
    t.settings = settings;
    t.ct->param = &t.settings;
    for (int i = 0; i < fresh.size(); ++i) compute_self_value(fresh[i], t.settings);

    const subtree_bounds bounds = bounds_of(t.ct.get(), &t.ct->dist_count);
    ASSERT_TRUE(bounds.usable);
    exact_knn search(t.ct.get(), &bounds);
    for (int k : {1, 3, 40}) {
      for (point_table* queries : {&points, &fresh}) {
        for (int q = 0; q < queries->size(); q += 7) {
          const sparse_feature* v = (*queries)[q];
          const ranked want = brute_force(t, v);
          const ranked got = searched(search, v, k);
          const int n = std::min<int>(k, static_cast<int>(want.size()));
          ASSERT_GE(static_cast<int>(got.size()), n) << "k " << k << " query " << q;
          for (int m = 0; m < n; ++m)
            ASSERT_EQ(got[m], want[m]) << "k " << k << " query " << q << " rank " << m;
        }
      }
    }
    EXPECT_GT(search.distances(), 0);
  }
}

// The scan of the leaves answers every query with the node the level search
// returns: the same nearest point, and among equal distances the same one.
TEST(LeafScan, GivesTheNodeOfTheLevelSearchTiesIncluded) {
  int scanned = 0;
  for (const fixture_case& fc : cases) {
    SCOPED_TRACE(fc.name);
    point_table points = fc.points(5);
    point_table fresh = fc.points(6);
    fresh.add({0.0});
    built_tree t(points, fc.pen);
    const leaf_scan scan(t.ct.get());
    // Rows are kept up to a width the searches read; an all-coincident
    // tree does not branch and is answered by the level search.
    if (!scan.usable()) continue;
    ++scanned;
    for (point_table* queries : {&points, &fresh}) {
      std::vector<const sparse_feature*> served;
      std::vector<const ct_node*> want;
      for (int q = 0; q < queries->size(); ++q) {
        sparse_feature* v = (*queries)[q];
        prepare_query(*t.ct, *t.search, v);
        ASSERT_TRUE(scan.serves(v));
        served.push_back(v);
        want.push_back(nearest_node(*t.ct, *t.search, v));
      }
      // Batches of different sizes, the last one partial.
      for (int batch : {1, 7, 64}) {
        std::vector<const ct_node*> got(served.size());
        for (std::size_t from = 0; from < served.size(); from += batch) {
          const int n = static_cast<int>(std::min<std::size_t>(batch, served.size() - from));
          scan.nearest(served.data() + from, n, got.data() + from);
        }
        for (std::size_t q = 0; q < served.size(); ++q) ASSERT_EQ(got[q], want[q]) << "batch " << batch << " query " << q;
      }
    }
  }
  EXPECT_GE(scanned, 3);  // both grids and the plane

  // Farther than the largest float from every leaf: left to the search.
  point_table plane = random_points(200, 2, 9);
  built_tree t(plane, 0);
  const leaf_scan scan(t.ct.get());
  ASSERT_TRUE(scan.usable());
  point_table far_away;
  far_away.add({1e39, 1e39});
  compute_self_value(far_away[0], t.settings);
  const sparse_feature* q = far_away[0];
  const ct_node* got = &*t.root();
  scan.nearest(&q, 1, &got);
  EXPECT_EQ(got, nullptr);
}

// Where the tree prunes poorly (12 uniform dimensions) the scan answers all
// but the probe's points, with the level search's nodes; where it prunes
// well (2 dimensions) the search keeps them.
TEST(LeafScan, AnswersBatchesWhereTheTreePrunesPoorly) {
  struct scene {
    int dims;
    bool scanned;
  };
  for (const scene& sc : {scene{12, true}, scene{2, false}}) {
    SCOPED_TRACE(std::to_string(sc.dims) + " dimensions");
    point_table points = random_points(3000, sc.dims, 21);
    point_table queries = random_points(300, sc.dims, 22);
    built_tree t(points, 0);
    tree_search probe(*t.ct);
    const std::vector<const ct_node*> got =
        nearest_nodes_by_scan(*t.ct, probe, queries.pointers.data(), queries.size());
    ASSERT_EQ(static_cast<int>(got.size()), queries.size());
    int answered = 0;
    for (int q = 0; q < queries.size(); ++q) {
      if (got[q] == nullptr) continue;
      ++answered;
      prepare_query(*t.ct, *t.search, queries[q]);
      ASSERT_EQ(got[q], nearest_node(*t.ct, *t.search, queries[q])) << "query " << q;
    }
    EXPECT_EQ(answered, sc.scanned ? queries.size() : 16);
  }
}

TEST(ExactKnn, BoundsCoverEverySubtreeAndServeOnlyEuclideanKernels) {
  point_table points = random_points(300, 3, 11);
  built_tree t(points, 1);
  int64_t distances = 0;
  const subtree_bounds b = bounds_of(t.ct.get(), &distances);
  ASSERT_TRUE(b.usable);
  EXPECT_GT(distances, 0);
  EXPECT_EQ(b.node[t.root()->id].points, points.size());
  // Every point below a node lies within its reach, and its count is the
  // points of its leaves.
  walk_tree(t.root(), 0, [&](ct_node* n, int) {
    int held = 0;
    double farthest = 0;
    walk_tree(n, 0, [&](ct_node* below, int) {
      if (!is_leaf(below)) return;
      held += below->point_count;
      farthest = std::max(farthest, tree_distance(n->x()[0], below->x()[0], t.settings));
    });
    EXPECT_EQ(b.node[n->id].points, held);
    EXPECT_GE(b.node[n->id].reach, farthest);
    if (is_leaf(n)) {
      EXPECT_EQ(b.node[n->id].reach, 0.0f);
    }
  });

  t.settings.kernel_type = POLY;
  EXPECT_FALSE(bounds_of(t.ct.get(), &distances).usable);
}

}  // namespace
