#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "covertree/queries.h"
#include "tests/covertree/tree_fixture.h"

namespace {

// A query vector of its own, as a test point read from a file would be.
struct query_point {
  std::vector<sparse_feature> v;
  explicit query_point(const std::vector<double>& coords) {
    for (size_t j = 0; j < coords.size(); ++j)
      if (coords[j] != 0) v.push_back({static_cast<int32_t>(j + 1), coords[j]});
    v.push_back({0, 0});
  }
  sparse_feature* get() { return v.data(); }
};

std::vector<double> brute_force_distances(point_table& points, const sparse_feature* q,
                                          const svm_settings& s) {
  std::vector<double> d;
  for (int i = 0; i < points.size(); ++i) d.push_back(tree_distance(points[i], q, s));
  std::sort(d.begin(), d.end());
  return d;
}

struct data_case {
  const char* name;
  int n, dims;
  unsigned seed;
  bool sparse;
};

// Random sparse points: `dims` possible features, each present with chance 1/3.
point_table random_sparse_points(int n, int dims, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  point_table t;
  for (int i = 0; i < n; ++i) {
    std::vector<sparse_feature> v;
    for (int j = 1; j <= dims; ++j)
      if (u(gen) < 1.0 / 3) v.push_back({j, u(gen)});
    t.add_sparse(v, 1);
  }
  return t;
}

// With base 2 the searches are exact: on data without ties the nearest node
// and the k nearest candidates are those a scan of all points finds.
TEST(Queries, MatchBruteForceOnRandomData) {
  const data_case cases[] = {
      {"dense 2-d", 500, 2, 11, false},
      {"dense 8-d", 400, 8, 12, false},
      {"sparse 50 features", 300, 50, 13, true},
  };
  for (const data_case& c : cases) {
    SCOPED_TRACE(c.name);
    point_table points =
        c.sparse ? random_sparse_points(c.n, c.dims, c.seed) : random_points(c.n, c.dims, c.seed);
    built_tree t(points);
    cover_tree* ct = t.ct.get();
    tree_search& s = *t.search;
    point_table queries = c.sparse ? random_sparse_points(60, c.dims, c.seed + 100)
                                   : random_points(60, c.dims, c.seed + 100);
    for (int q = 0; q < queries.size(); ++q) {
      sparse_feature* v = queries[q];
      prepare_query(*ct, s, v);
      const std::vector<double> expected = brute_force_distances(points, v, t.settings);

      const ct_node* nearest = nearest_node(*ct, s, v);
      ASSERT_NE(nearest, nullptr);
      EXPECT_DOUBLE_EQ(tree_distance(nearest->x()[0], v, t.settings), expected[0]) << "query " << q;

      for (int k : {1, 4, 10}) {
        const node_set* set = knn_candidates(*ct, s, v, k);
        ASSERT_NE(set, nullptr);
        ASSERT_GE(set->count, k);
        // The search hands out the distance of every candidate it kept.
        for (int j = 0; j < set->count; ++j)
          EXPECT_EQ(candidate_distance(s, j), tree_distance(v, set->s[j]->x()[0], t.settings));
        const int m = sort_candidates(*ct, s, v, set, k);
        ASSERT_EQ(m, k);
        for (int j = 0; j < k; ++j)
          EXPECT_DOUBLE_EQ(tree_distance(sorted_node(s, j)->x()[0], v, t.settings), expected[j])
              << "query " << q << " k " << k << " rank " << j;
      }
    }

    // Training points: the neighbours found leave the point itself out.
    for (int i = 0; i < points.size(); i += 37) {
      sample_set* near = nearest_points(*ct, s, points[i], 5, 1);
      std::vector<double> expected = brute_force_distances(points, points[i], t.settings);
      ASSERT_EQ(near->count, 5);
      std::vector<double> got;
      for (int j = 0; j < near->count; ++j) {
        EXPECT_NE(near->x[j], points[i]);
        got.push_back(tree_distance(near->x[j], points[i], t.settings));
      }
      std::sort(got.begin(), got.end());
      for (int j = 0; j < 5; ++j) EXPECT_DOUBLE_EQ(got[j], expected[j + 1]);
      std::free(near->x);
      std::free(near->y);
      std::free(near);
    }
  }
}

// A relaxed tree trades exactness for fewer distances, but its neighbour
// sets still have the requested size and hold the point first.
TEST(Queries, RelaxedTreesAnswerWithTheirOwnPoints) {
  point_table points = random_points(300, 3, 21);
  for (int pen : {1, 3}) {
    SCOPED_TRACE("PEN " + std::to_string(pen));
    built_tree t(points, pen);
    for (int i = 0; i < points.size(); i += 29) {
      sample_set* near = nearest_points(*t.ct, *t.search, points[i], 7, 0);
      ASSERT_EQ(near->count, 7);
      EXPECT_EQ(near->x[0], points[i]);
      std::free(near->x);
      std::free(near->y);
      std::free(near);
    }
  }
}

// On the tree over 0, 1 and 3 a query at 2.9 costs two distances: the one
// to the search start and the one to the leaf of 3; the self chain reuses
// the start's distance all the way down.
TEST(Queries, SelfChildrenInheritTheirParentsDistance) {
  point_table points = line_points({0, 1, 3});
  built_tree t(points);
  cover_tree* ct = t.ct.get();
  tree_search& s = *t.search;
  query_point q({2.9});
  const int64_t before = s.dist_count;
  prepare_query(*ct, s, q.get());
  const ct_node* n = nearest_node(*ct, s, q.get());
  EXPECT_EQ(n->ind()[0], 2);
  EXPECT_EQ(s.dist_count - before, 2);
}

// Among equal distances the first child met in tree order wins.
TEST(Queries, NearestNodeTiesGoToTheFirstMet) {
  point_table points;
  points.add({0, 0});
  points.add({4, 0});
  points.add({0, 4});
  built_tree t(points);
  cover_tree* ct = t.ct.get();
  tree_search& s = *t.search;
  ct_node* start = t.start();
  ASSERT_EQ(start->n_children, 3);
  query_point q({3, 3});  // sqrt(10) from both (4, 0) and (0, 4)
  prepare_query(*ct, s, q.get());
  EXPECT_EQ(nearest_node(*ct, s, q.get()), start->children()[1]);
}

TEST(Queries, LargeKKeepsEveryNode) {
  point_table points = line_points({0, 1, 3, 7, 15});
  built_tree t(points);
  cover_tree* ct = t.ct.get();
  tree_search& s = *t.search;
  query_point q({2});
  prepare_query(*ct, s, q.get());
  const node_set* set = knn_candidates(*ct, s, q.get(), 50);
  ASSERT_EQ(set->count, 5);
  std::set<int> ids;
  for (int j = 0; j < set->count; ++j) {
    EXPECT_TRUE(is_leaf(set->s[j]));
    ids.insert(set->s[j]->ind()[0]);
  }
  EXPECT_EQ(ids.size(), 5u);

  // More nodes asked for than exist: the sorted array ends in nulls.
  ct_node** sorted = sorted_nearest_nodes(*ct, s, q.get(), set, 7);
  EXPECT_EQ(sorted[0]->ind()[0], 1);  // the point at 1 is nearest to 2
  EXPECT_EQ(sorted[4]->ind()[0], 4);
  EXPECT_EQ(sorted[5], nullptr);
  EXPECT_EQ(sorted[6], nullptr);
  std::free(sorted);
}

void free_points(sample_set* s) {
  std::free(s->x);
  std::free(s->y);
  std::free(s);
}

// Trees without branching answer with their top node, silently.
TEST(Queries, TreesWithoutBranchingAnswerWithTheTopNode) {
  for (const std::vector<double>& xs : {std::vector<double>{5}, std::vector<double>{2, 2, 2}}) {
    SCOPED_TRACE(std::to_string(xs.size()) + " samples");
    point_table points = line_points(xs);
    for (int i = 0; i < points.size(); ++i) points.labels[i] = i;
    svm_settings settings = linear_settings();
    cover_tree ct(&settings, 0, false);
    testing::internal::CaptureStdout();
    add_points(&ct, &points.set);
    tree_search s(ct);
    query_point q({3});
    prepare_query(ct, s, q.get());
    const ct_node* n = nearest_node(ct, s, q.get());
    const node_set* set = knn_candidates(ct, s, q.get(), 3);
    const double first_distance = candidate_distance(s, 0);  // before the next search
    sample_set* near = nearest_points(ct, s, points[0], 10, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("ERROR"), std::string::npos);
    EXPECT_EQ(n, ct.tree->root->s[0]);
    ASSERT_EQ(set->count, 1);
    EXPECT_EQ(set->s[0], n);
    EXPECT_EQ(first_distance, tree_distance(q.get(), n->x()[0], settings));
    ASSERT_EQ(near->count, points.size());
    EXPECT_EQ(near->x[0], points[0]);
    EXPECT_EQ(near->y[0], 0);
    free_points(near);
  }
}

struct neighbourhood_case {
  const char* name;
  int query;           // training point asked for
  int K, leave_out_self;
  std::set<int> ids;   // the points expected
};

// Point 0 and its two copies form one node; whole nodes are taken, the
// query comes first, and a request beyond the tree gives every point.
TEST(Queries, NearestPointsTakesWholeNodes) {
  point_table points = line_points({1, 1, 1, 4, 9});
  built_tree t(points);
  const neighbourhood_case cases[] = {
      {"copies and the point", 0, 3, 0, {0, 1, 2}},
      {"one point asked, the node's three given", 0, 1, 0, {0, 1, 2}},
      {"leave out the point", 1, 2, 1, {0, 2}},
      {"the next node is taken whole", 3, 2, 0, {3, 0, 1, 2}},
      {"more than the tree holds", 4, 50, 0, {0, 1, 2, 3, 4}},
      {"more than the tree holds, without the point", 4, 50, 1, {0, 1, 2, 3}},
  };
  for (const neighbourhood_case& c : cases) {
    SCOPED_TRACE(c.name);
    sample_set* near = nearest_points(*t.ct, *t.search, points[c.query], c.K, c.leave_out_self);
    std::set<int> ids;
    for (int j = 0; j < near->count; ++j) ids.insert(sample_id(near->x[j]));
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(near->count, static_cast<int>(c.ids.size()));
    if (!c.leave_out_self) {
      EXPECT_EQ(near->x[0], points[c.query]);
    }
    free_points(near);
  }
}

// A vector that must be among its own neighbours and is not ends the run.
TEST(QueriesDeathTest, MissingSelfEndsTheProgram) {
  point_table points = line_points({0, 1, 3});
  built_tree t(points);
  query_point q({2});
  EXPECT_EXIT(nearest_points(*t.ct, *t.search, q.get(), 1, 0), testing::ExitedWithCode(1), "");
}

}  // namespace

// Points whose `dims` features are each present with chance 4/5.
point_table mostly_present_points(int n, int dims, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  point_table t;
  for (int i = 0; i < n; ++i) {
    std::vector<sparse_feature> v;
    for (int j = 1; j <= dims; ++j)
      if (u(gen) < 0.8) v.push_back({j, u(gen) - 0.5});
    t.add_sparse(v, 1);
  }
  return t;
}

// Searches read small-index trees from dense rows: every distance they give
// must be the very double tree_distance gives, for queries with absent
// elements, elements beyond the tree's indices and values that are not
// finite, and for each kernel of the distance.
TEST(Queries, DistancesAreTreeDistancesBitForBit) {
  struct kernel_case {
    const char* name;
    int kernel_type;
    bool sparse;
  };
  const kernel_case cases[] = {
      {"linear, dense 8-d", LINEAR, false},
      {"rbf, 20 features, some absent", RBF, true},
      {"polynomial, dense 8-d", POLY, false},
  };
  for (const kernel_case& c : cases) {
    SCOPED_TRACE(c.name);
    const int dims = c.sparse ? 20 : 8;
    point_table points = c.sparse ? mostly_present_points(300, dims, 21) : random_points(300, dims, 21);
    svm_settings settings;
    settings.kernel_type = c.kernel_type;
    settings.gamma = 0.7;
    settings.coef0 = 0.5;
    cover_tree ct(&settings, 1, true);
    add_points(&ct, &points.set);
    tree_search s(ct);
    EXPECT_EQ(ct.dense_width, dims);
    // Indexing moves the nodes into search order and numbers them so; the
    // pool table still lists each node once, and each id finds its node.
    std::set<int> ids;
    for (int n = 0; n < ct.pool_size; ++n) {
      ASSERT_EQ(ct.node_of(ct.nodes[n]->id), ct.nodes[n]);
      ids.insert(ct.nodes[n]->id);
    }
    ASSERT_EQ(static_cast<int>(ids.size()), ct.pool_size);
    EXPECT_EQ(*ids.rbegin(), ct.pool_size - 1);

    point_table queries = c.sparse ? mostly_present_points(20, dims, 22) : random_points(20, dims, 22);
    queries.add_sparse({{2, 0.25}, {dims + 3, 5.0}}, 1);         // an index beyond the tree's
    const int infinite = queries.size();
    queries.add_sparse({{1, 0.5}, {3, HUGE_VAL}}, 1);           // an infinite value
    queries.add_sparse({{dims, -0.125}}, 1);                     // one element, the last index
    for (int q = 0; q < queries.size(); ++q) {
      sparse_feature* v = queries[q];
      prepare_query(ct, s, v);
      const ct_node* nearest = nearest_node(ct, s, v);
      ASSERT_NE(nearest, nullptr);
      if (q != infinite) {  // its distances are 0 or infinite: no nearest to speak of
        double best = HUGE_VAL;
        for (int i = 0; i < points.size(); ++i) best = std::min(best, tree_distance(v, points[i], settings));
        EXPECT_EQ(tree_distance(v, nearest->x()[0], settings), best) << "query " << q;
      }

      const node_set* set = knn_candidates(ct, s, v, 50);
      ASSERT_NE(set, nullptr);
      for (int j = 0; j < set->count; ++j)
        ASSERT_EQ(candidate_distance(s, j), tree_distance(v, set->s[j]->x()[0], settings))
            << "query " << q << ", candidate " << j;
    }
  }
}

namespace {

// The k-nearest walk written plainly from the children arrays: at each
// level every child of the kept nodes with its distance computed directly,
// the k-th smallest selected in a full copy, and kept what lies within it
// plus the level's slack (every child when k exceeds their number).
struct plain_walk {
  std::vector<const ct_node*> kept;
  std::vector<double> dist;
};

plain_walk plain_knn_walk(const cover_tree& ct, const sparse_feature* v, int k) {
  const ct_tree* tree = ct.tree;
  plain_walk w;
  w.kept = {tree->tmp_root->s[0]};
  for (int level = tree->rt_max_lev; level >= tree->rt_min_lev; --level) {
    plain_walk next;
    for (const ct_node* parent : w.kept)
      for (int c = 0; c < parent->n_children; ++c) {
        next.kept.push_back(parent->children()[c]);
        next.dist.push_back(tree_distance(v, parent->children()[c]->x()[0], *ct.param));
      }
    if (k <= static_cast<int>(next.dist.size())) {
      std::vector<double> select = next.dist;
      std::nth_element(select.begin(), select.begin() + (k - 1), select.end());
      const double bound = select[k - 1] + ct.pows[ct.PEN + level + 250];
      plain_walk within;
      for (size_t j = 0; j < next.dist.size(); ++j)
        if (next.dist[j] <= bound) {
          within.kept.push_back(next.kept[j]);
          within.dist.push_back(next.dist[j]);
        }
      next = within;
    }
    w = next;
  }
  return w;
}

bool same_double(double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; }

}  // namespace

// Levels of thousands of children, where the k-th distance is bracketed by a
// sample of them: the kept nodes and their distances must be those of the
// plain walk, for ties (points on a grid), for k near either end, and for a
// query whose distances are not numbers.
TEST(Queries, KnnCandidatesFollowThePlainLevelWalk) {
  point_table scattered = random_points(3000, 2, 31);
  point_table grid;
  for (int i = 0; i < 60; ++i)
    for (int j = 0; j < 50; ++j) grid.add({i * 0.5, j * 0.5});
  struct tree_case {
    const char* name;
    point_table* points;
  };
  for (const tree_case& t : {tree_case{"scattered", &scattered}, tree_case{"grid", &grid}}) {
    SCOPED_TRACE(t.name);
    built_tree built(*t.points, 1);
    cover_tree& ct = *built.ct;
    tree_search& s = *built.search;
    point_table queries = random_points(6, 2, 32);
    queries.add({3.0, 2.0});                                        // a grid point
    queries.add_sparse({{1, 0.5}, {2, HUGE_VAL}}, 1);               // distances NaN or infinite
    for (int q = 0; q < queries.size(); ++q) {
      sparse_feature* v = queries[q];
      for (int k : {1, 40, 700, 2900}) {
        prepare_query(ct, s, v);
        const plain_walk expected = plain_knn_walk(ct, v, k);
        const node_set* set = knn_candidates(ct, s, v, k);
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(set->count, static_cast<int>(expected.kept.size())) << "query " << q << ", k " << k;
        for (int j = 0; j < set->count; ++j) {
          ASSERT_EQ(set->s[j], expected.kept[j]) << "query " << q << ", k " << k << ", member " << j;
          ASSERT_TRUE(same_double(candidate_distance(s, j), expected.dist[j]))
              << "query " << q << ", k " << k << ", member " << j;
        }
      }
    }
  }
}

namespace {

// What one search finds: the nearest node, the k nearest candidates and
// their distances.
struct search_answer {
  const ct_node* nearest;
  std::vector<const ct_node*> candidates;
  std::vector<double> distances;
  bool operator==(const search_answer& o) const {
    return nearest == o.nearest && candidates == o.candidates && distances == o.distances;
  }
};

search_answer search(const cover_tree& ct, tree_search& s, sparse_feature* q, int k) {
  search_answer a;
  prepare_query(ct, s, q);
  a.nearest = nearest_node(ct, s, q);
  const node_set* set = knn_candidates(ct, s, q, k);
  a.candidates.assign(set->s, set->s + set->count);
  for (int j = 0; j < set->count; ++j) a.distances.push_back(candidate_distance(s, j));
  return a;
}

}  // namespace

// Every tool searches on a state of its own, and a pool too large to index
// is searched through the children arrays: both answer exactly as the
// indexed tree on the build's state does (bit for bit in the distances).
// The later sets of queries are equal copies, so no cache can answer for
// them. The tree itself is never written by a search.
TEST(Queries, StatesAndChildrenArraysAnswerAsTheIndex) {
  point_table points = random_points(3000, 3, 77);
  built_tree built(points, 1);
  cover_tree& ct = *built.ct;
  const ct_node start_before = *built.start();
  point_table queries = random_points(8, 3, 78);
  point_table copies = random_points(8, 3, 78);
  const int ks[] = {1, 40, 900};
  std::vector<search_answer> indexed;
  for (int q = 0; q < queries.size(); ++q)
    for (int k : ks) indexed.push_back(search(ct, *built.search, queries[q], k));
  EXPECT_EQ(std::memcmp(&start_before, built.start(), sizeof(ct_node)), 0) << "a search wrote to the tree";

  {
    tree_search fresh(ct);
    size_t at = 0;
    for (int q = 0; q < queries.size(); ++q)
      for (int k : ks)
        EXPECT_TRUE(search(ct, fresh, queries[q], k) == indexed[at++]) << "fresh state, query " << q << " k " << k;
  }

  for (int i = 0; i < ct.pool_used; ++i) ct.nodes[i]->refs = no_refs;
  size_t at = 0;
  for (int q = 0; q < copies.size(); ++q)
    for (int k : ks)
      EXPECT_TRUE(search(ct, *built.search, copies[q], k) == indexed[at++])
          << "children arrays, query " << q << " k " << k;

  // With the index given back and a new state that has no buffers yet,
  // searches grow what they need and still answer the same.
  release_search_room(&ct);
  tree_search after(ct);
  EXPECT_EQ(after.capacity, 0);
  point_table more_copies = random_points(8, 3, 78);
  at = 0;
  for (int q = 0; q < more_copies.size(); ++q)
    for (int k : ks)
      EXPECT_TRUE(search(ct, after, more_copies[q], k) == indexed[at++]) << "after release, query " << q << " k " << k;
}
