// The k nearest leaves by the scan against the level search's own ranked
// candidates: the same nodes in the same order with the same distances,
// on fixtures full of equal distances, coincident copies, sparse rows and
// many dimensions.
#include "covertree/leaf_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "covertree/label_vote.h"
#include "covertree/queries.h"
#include "tests/covertree/tree_fixture.h"

namespace {

// Small integer coordinates (many equal distances); every fifth point a
// copy of an earlier one, so that leaves hold several points.
point_table grid_with_copies(int n, int dims, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> c(0, 3);
  point_table t;
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    if (i % 5 == 4) {
      rows.push_back(rows[i / 3]);
    } else {
      std::vector<double> r(dims);
      for (double& v : r) v = c(gen);
      rows.push_back(r);
    }
    t.add(rows.back(), i % 3 == 0 ? 1 : -1);
  }
  return t;
}

const fixture_case cases[] = {
    {"grid 3-D, -R 0", [](unsigned s) { return grid_with_copies(500, 3, s); }, LINEAR, 0},
    {"grid 5-D, -R 3", [](unsigned s) { return grid_with_copies(500, 5, s); }, RBF, 3},
    {"uniform 2-D, -R 1", [](unsigned s) { return random_points(600, 2, s); }, RBF, 1},
    {"sparse rows, -R 0", [](unsigned s) { return sparse_points(400, s, 30, 0.2); }, LINEAR, 0},
    {"64 dimensions, -R 1", [](unsigned s) { return random_points(250, 64, s); }, RBF, 1},
};

// The level search's k nearest nodes of v as rank_candidates orders them.
std::vector<scanned_leaf> searched(const built_tree& t, tree_search& s, sparse_feature* v, int k) {
  prepare_query(*t.ct, s, v);
  const node_set* set = knn_candidates(*t.ct, s, v, k);
  const int m = rank_candidates(s, set, k);
  std::vector<scanned_leaf> ranked;
  for (int j = 0; j < m; ++j) ranked.push_back({sorted_node(s, j), s.neighbors[j]->dist});
  return ranked;
}

void expect_same(const std::vector<scanned_leaf>& want, const scanned_leaf* got, int found,
                 const std::string& where) {
  ASSERT_EQ(found, static_cast<int>(want.size())) << where;
  for (int r = 0; r < found; ++r) {
    ASSERT_EQ(got[r].node, want[r].node) << where << " rank " << r;
    ASSERT_EQ(got[r].dist, want[r].dist) << where << " rank " << r;  // bit for bit
  }
}

TEST(LeafScanK, RanksTheLevelSearchsCandidatesTiesIncluded) {
  for (const fixture_case& fc : cases) {
    SCOPED_TRACE(fc.name);
    point_table points = fc.points(5);
    point_table fresh = fc.points(6);
    fresh.add({0.0});
    built_tree t(points, fc.pen);
    t.settings.kernel_type = fc.kernel;
    const leaf_scan scan(t.ct.get());
    ASSERT_TRUE(scan.usable());
    for (int k : {1, 3, 40}) {
      for (point_table* queries : {&points, &fresh}) {
        std::vector<sparse_feature*> served;
        std::vector<std::vector<scanned_leaf>> want;
        for (int q = 0; q < queries->size(); q += 3) {
          sparse_feature* v = (*queries)[q];
          want.push_back(searched(t, *t.search, v, k));
          ASSERT_TRUE(scan.ranks(v));
          served.push_back(v);
        }
        const int n = static_cast<int>(served.size());
        // Batches of different sizes, the last one partial.
        for (int batch : {1, 7, 64}) {
          std::vector<scanned_leaf> got(static_cast<std::size_t>(n) * k);
          std::vector<int> found(n);
          for (int from = 0; from < n; from += batch) {
            const int m = std::min(batch, n - from);
            scan.k_nearest(const_cast<const sparse_feature* const*>(served.data()) + from, m, k,
                           got.data() + static_cast<std::size_t>(from) * k, found.data() + from);
          }
          for (int q = 0; q < n; ++q)
            expect_same(want[q], got.data() + static_cast<std::size_t>(q) * k, found[q],
                        "k " + std::to_string(k) + " batch " + std::to_string(batch) + " query " +
                            std::to_string(q));
        }
      }
    }
  }
}

// A k above the number of leaves ranks them all; huge values are left to
// the search, whose products could overflow.
TEST(LeafScanK, RanksEveryLeafAndRefusesHugeValues) {
  point_table points = grid_with_copies(60, 2, 8);
  built_tree t(points, 0);
  const leaf_scan scan(t.ct.get());
  ASSERT_TRUE(scan.usable());
  sparse_feature* v = points[7];
  const std::vector<scanned_leaf> want = searched(t, *t.search, v, 1000);
  ASSERT_EQ(static_cast<long>(want.size()), scan.leaves());
  std::vector<scanned_leaf> got(1000);
  int found = 0;
  const sparse_feature* q = v;
  scan.k_nearest(&q, 1, 1000, got.data(), &found);
  expect_same(want, got.data(), found, "every leaf");

  point_table huge;
  huge.add({1e80, 1.0});
  compute_self_value(huge[0], t.settings);
  EXPECT_FALSE(scan.ranks(huge[0]));
}

// Where the tree prunes poorly (12 uniform dimensions) the scan answers all
// but the probe's points, with the search's ranking; where it prunes well
// (2 dimensions) it stays inactive.
TEST(LeafScanK, AnswersARunWhereTheTreePrunesPoorly) {
  struct scene {
    int dims;
    bool active;
  };
  for (const scene& sc : {scene{12, true}, scene{2, false}}) {
    SCOPED_TRACE(std::to_string(sc.dims) + " dimensions");
    point_table points = random_points(3000, sc.dims, 21);
    point_table queries = random_points(300, sc.dims, 22);
    built_tree t(points, 0);
    constexpr int k = 5;
    tree_search probe(*t.ct);
    const k_nearest_scan run(*t.ct, probe, queries.pointers.data(), queries.size(), k);
    ASSERT_EQ(run.active(), sc.active);
    if (!sc.active) continue;
    std::vector<scanned_leaf> got;
    std::vector<int> found;
    run.answer(0, queries.size(), &got, &found);
    for (int q = 0; q < queries.size(); ++q) {
      if (q < 16) {
        EXPECT_EQ(found[q], -1) << "probe point " << q;
        continue;
      }
      expect_same(searched(t, *t.search, queries[q], k), got.data() + static_cast<std::size_t>(q) * k,
                  found[q], "query " + std::to_string(q));
    }
  }
}

// Neighbourhoods from the scan's leaves are nearest_points' own, byte for
// byte, or left to it: always where equal distances leave the order to the
// search's sort (the grids), never where every distance differs (uniform).
TEST(LeafScanK, NeighbourhoodsAreTheSearchsOrLeftToIt) {
  struct neighbourhood_case {
    const fixture_case* fc;
    bool all_scanned;  // no equal distances
  };
  for (const neighbourhood_case& nc : {neighbourhood_case{&cases[0], false}, neighbourhood_case{&cases[1], false},
                                       neighbourhood_case{&cases[2], true}, neighbourhood_case{&cases[3], true}}) {
    SCOPED_TRACE(nc.fc->name);
    point_table points = nc.fc->points(5);
    point_table fresh = nc.fc->points(6);
    built_tree t(points, nc.fc->pen);
    const leaf_scan scan(t.ct.get());
    ASSERT_TRUE(scan.usable());
    int scanned = 0, left = 0;
    for (int K : {1, 3, 40}) {
      // Training points as the noise tools query them (with and without
      // themselves), fresh ones as KelmoSVM does.
      struct query_kind {
        point_table* queries;
        int leave_out_self;
      };
      for (const query_kind& qk : {query_kind{&points, 0}, query_kind{&points, 1}, query_kind{&fresh, 1}}) {
        const int k = neighbourhood_scan_k(*t.ct, K, qk.leave_out_self);
        for (int q = 0; q < qk.queries->size(); q += 5) {
          sparse_feature* v = (*qk.queries)[q];
          sample_set* want = nearest_points(*t.ct, *t.search, v, K, qk.leave_out_self);
          std::vector<scanned_leaf> leaves(k);
          int found = 0;
          const sparse_feature* query = v;
          scan.k_nearest(&query, 1, k, leaves.data(), &found);
          sample_set* got = nearest_points_of_leaves(*t.ct, v, K, qk.leave_out_self, leaves.data(), found);
          const std::string where = "K " + std::to_string(K) + " query " + std::to_string(q);
          if (got == nullptr) {
            ++left;
          } else {
            ++scanned;
            ASSERT_EQ(got->count, want->count) << where;
            for (int j = 0; j < want->count; ++j) {
              ASSERT_EQ(got->x[j], want->x[j]) << where << " point " << j;
              ASSERT_EQ(got->y[j], want->y[j]) << where << " point " << j;
            }
          }
          for (sample_set* set : {want, got}) {
            if (set == nullptr) continue;
            std::free(set->x);
            std::free(set->y);
            std::free(set);
          }
        }
      }
    }
    EXPECT_GT(scanned, 0);
    if (nc.all_scanned)
      EXPECT_EQ(left, 0);
    else
      EXPECT_GT(left, 0);
  }
}

}  // namespace
