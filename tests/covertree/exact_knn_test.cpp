#include "covertree/exact_knn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "covertree/leaf_blocks.h"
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

const fixture_case cases[] = {
    {"grid ties and copies, -R 0", [](unsigned s) { return grid_with_copies(400, s); }, LINEAR, 0},
    {"grid ties and copies, -R 1", [](unsigned s) { return grid_with_copies(400, s); }, RBF, 1},
    {"uniform 2-D", [](unsigned s) { return random_points(600, 2, s); }, RBF, 1},
    {"sparse rows", [](unsigned s) { return sparse_points(500, s, 40, 0.15); }, LINEAR, 1},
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
    // The walk alone, and with the leaves' rows computed in runs of
    // subtrees small and large.
    const leaf_blocks rows = blocks_of(t.ct.get(), bounds);
    const leaf_blocks cells = blocks_of(t.ct.get(), bounds, 16);
    struct layout {
      const leaf_blocks* rows;
      int32_t scan_leaves;
    };
    for (const layout& l : {layout{nullptr, 0}, layout{&rows, 4}, layout{&rows, 40}, layout{&rows, exact_knn::kScanLeaves},
                            layout{&cells, 16}, layout{&cells, 60}}) {
      SCOPED_TRACE("runs of at most " + std::to_string(l.scan_leaves) + " leaves, cells of " +
                   std::to_string(l.rows ? l.rows->cell_leaves : 0));
      exact_knn search(t.ct.get(), &bounds, l.rows, l.scan_leaves);
      for (int k : {1, 3, 40, 150}) {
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
}

// Searches whose runs are computed together find and count what each
// finds and counts alone.
TEST(ExactKnn, SearchesTogetherFindAndCountAsAlone) {
  point_table points = random_points(2000, 6, 31);
  point_table queries = random_points(40, 6, 32);
  built_tree t(points, 1);
  for (int i = 0; i < queries.size(); ++i) compute_self_value(queries[i], t.settings);
  const subtree_bounds bounds = bounds_of(t.ct.get(), &t.ct->dist_count);
  for (const int32_t cell_leaves : {1, 8}) {
  SCOPED_TRACE("cells of " + std::to_string(cell_leaves));
  const leaf_blocks rows = blocks_of(t.ct.get(), bounds, cell_leaves);
  ASSERT_GT(rows.width, 0);
  constexpr int kTogether = 5;
  constexpr int32_t kRunLeaves = 40;
  exact_knn alone(t.ct.get(), &bounds, &rows, kRunLeaves);
  std::vector<std::unique_ptr<exact_knn>> group;
  for (int g = 0; g < kTogether; ++g) group.push_back(std::make_unique<exact_knn>(t.ct.get(), &bounds, &rows, kRunLeaves));
  for (int k : {1, 25, 300}) {
    for (int from = 0; from < queries.size(); from += kTogether) {
      std::vector<exact_knn*> begun;
      for (int g = 0; g < kTogether; ++g)
        if (group[g]->begin(queries[from + g], k)) begun.push_back(group[g].get());
      compute_runs_together(begun.data(), static_cast<int>(begun.size()));
      for (int g = 0; g < kTogether; ++g) {
        const int64_t before = group[g]->distances();
        const int found = group[g]->end();
        ranked together;
        for (int j = 0; j < found; ++j)
          for (int p = 0; p < group[g]->leaf(j)->point_count; ++p)
            together.emplace_back(group[g]->distance(j), group[g]->leaf(j)->ind()[p]);
        const ranked want = searched(alone, queries[from + g], k);
        EXPECT_EQ(rank_points(together), want) << "k " << k << " query " << from + g;
        EXPECT_EQ(group[g]->distances() - before, 0);  // all counted by begin and the runs
      }
    }
  }
  int64_t together_distances = 0;
  for (const auto& g : group) together_distances += g->distances();
  EXPECT_EQ(together_distances, alone.distances());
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

// The blocks give every leaf and cell top the double tree_distance gives
// it, for runs that start and end inside a block and for queries with fewer
// elements than the rows; the cells split the leaves in order.
TEST(LeafBlocks, GiveEveryRowTheTreeDistanceBitForBit) {
  int built = 0;
  for (const fixture_case& fc : cases) {
    SCOPED_TRACE(fc.name);
    point_table points = fc.points(5);
    point_table queries = fc.points(6);
    queries.add({0.0});
    queries.add({0.0, -1.5});
    built_tree t(points, fc.pen);
    for (int i = 0; i < queries.size(); ++i) compute_self_value(queries[i], t.settings);
    const subtree_bounds bounds = bounds_of(t.ct.get(), &t.ct->dist_count);
    const leaf_blocks rows = blocks_of(t.ct.get(), bounds, 16);
    if (rows.width == 0) continue;
    ++built;
    // Every leaf once, in a cell whose top is an ancestor within its reach.
    const int32_t cells = rows.cells();
    ASSERT_EQ(rows.cell_first.front(), 0);
    ASSERT_EQ(rows.cell_first.back(), static_cast<int32_t>(bounds.leaf_order.size()));
    for (const int32_t c : {0, cells / 2, cells - 1}) {
      ASSERT_LT(rows.cell_first[c], rows.cell_first[c + 1]);
      ASSERT_LE(rows.cell_first[c + 1] - rows.cell_first[c], 16);
    }
    std::vector<double> got(std::max(rows.leaf_rows.rows, cells));
    for (int i = 0; i < queries.size(); i += 5) {
      const sparse_feature* v = queries[i];
      std::vector<int32_t> at;
      std::vector<double> value;
      int32_t len = 0;
      for (; v[len].index > 0; ++len) {
        at.push_back(v[len].index - 1);
        value.push_back(v[len].value);
      }
      const dense_query q{at.data(), value.data(), len, v[len].value};
      // The cells' leaves, each cell from its slot.
      for (int32_t c = 0; c < cells; ++c) {
        const int32_t first = rows.cell_first[c], count = rows.cell_first[c + 1] - first;
        if (count == 1) {
          ASSERT_EQ(rows.cell_slot[c], -1);
          continue;
        }
        ASSERT_EQ(rows.cell_slot[c] % row_blocks::kLanes, 0);
        block_distances(rows.leaf_rows, q, rows.cell_slot[c], rows.cell_slot[c] + count, got.data());
        for (int32_t l = 0; l < count; ++l) {
          const double want = tree_distance(v, bounds.leaf_order[first + l]->x()[0], t.settings);
          ASSERT_EQ(std::memcmp(&got[l], &want, sizeof want), 0) << "query " << i << " leaf " << first + l;
        }
      }
      // The cell tops, in runs starting and ending inside blocks.
      for (const std::pair<int32_t, int32_t>& run : {std::pair<int32_t, int32_t>{0, cells}, {3, cells - 5}, {cells / 2, cells / 2 + 1}}) {
        if (run.first >= run.second) continue;
        block_distances(rows.cell_rows, q, run.first, run.second, got.data());
        for (int32_t c = run.first; c < run.second; ++c) {
          const ct_node* top = bounds.leaf_order[rows.cell_first[c]];
          const double want = tree_distance(v, top->x()[0], t.settings);
          const double top_dist = got[c - run.first];
          // A one-leaf cell's top shares its leaf's point.
          if (rows.cell_first[c + 1] - rows.cell_first[c] == 1) {
            ASSERT_EQ(std::memcmp(&top_dist, &want, sizeof want), 0) << "query " << i << " cell " << c;
          }
          ASSERT_LE(std::abs(top_dist - want), rows.cell_reach[c] * 2.0 + 1e-9) << "cell " << c;
        }
      }
    }
    for (std::size_t l = 0; l < bounds.leaf_order.size(); ++l)
      ASSERT_EQ(rows.points[l], bounds.leaf_order[l]->point_count);
  }
  EXPECT_GE(built, 4);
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
  // Its leaves, depth first, are its run of leaf_order.
  walk_tree(t.root(), 0, [&](ct_node* n, int) {
    int held = 0;
    double farthest = 0;
    std::vector<const ct_node*> leaves;
    walk_tree(n, 0, [&](ct_node* below, int) {
      if (!is_leaf(below)) return;
      held += below->point_count;
      leaves.push_back(below);
      farthest = std::max(farthest, tree_distance(n->x()[0], below->x()[0], t.settings));
    });
    EXPECT_EQ(b.node[n->id].points, held);
    const auto run = b.leaf_order.begin() + b.node[n->id].first_leaf;
    EXPECT_EQ(std::vector<const ct_node*>(run, run + b.node[n->id].leaves), leaves);
    EXPECT_GE(b.node[n->id].reach, farthest);
    if (is_leaf(n)) {
      EXPECT_EQ(b.node[n->id].reach, 0.0f);
    }
  });

  t.settings.kernel_type = POLY;
  EXPECT_FALSE(bounds_of(t.ct.get(), &distances).usable);
}

}  // namespace
