#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/node_pool.h"
#include "covertree/queries.h"
#include "data/ordered_tasks.h"
#include "tests/covertree/tree_fixture.h"

namespace {

struct powers_case {
  int pen;
  double base;
  int entries;
};

TEST(PowersTable, BaseAndEntriesFollowTheRelaxation) {
  const powers_case cases[] = {
      {0, 2.0, 301},
      {-3, 2.0, 301},
      {1, std::sqrt(2.0) * 1.00001, 302},
      {3, std::pow(2.0, 0.25) * 1.00001, 304},
  };
  svm_settings s = linear_settings();
  for (const powers_case& c : cases) {
    SCOPED_TRACE("PEN " + std::to_string(c.pen));
    cover_tree ct(&s, c.pen, true);
    EXPECT_DOUBLE_EQ(ct.BASE, c.base);
    EXPECT_EQ(ct.pows_count, c.entries);
    EXPECT_NEAR(ct.pows[0] / std::pow(c.base, -251), 1.0, 1e-12);
    for (int k : {1, 249, 250, 251, 300, c.entries - 1})
      EXPECT_NEAR(ct.pows[k] / std::pow(c.base, k - 250), 1.0, 1e-12) << "entry " << k;
  }
}

TEST(PowersTable, BaseTwoIsExact) {
  svm_settings s = linear_settings();
  cover_tree ct(&s, 0, true);
  EXPECT_EQ(ct.pows[0], std::ldexp(1.0, -251));
  for (int k = 1; k < ct.pows_count; ++k) ASSERT_EQ(ct.pows[k], std::ldexp(1.0, k - 250)) << k;
}

// Points at 0, 1 and 3: the point at 3 joins the first point's level-2 node,
// the point at 1 its level-0 node; two distances are enough for the whole
// tree because every later split reads the leaves' caches.
TEST(Construction, ThreePointsOnALine) {
  point_table points = line_points({0, 1, 3});
  svm_settings s = linear_settings();
  testing::internal::CaptureStdout();
  cover_tree ct(&s, 0, false);
  add_points(&ct, &points.set);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\n--- INIT CT          ---\n"
            "BASE 2.000000, PEN 0\n"
            "MIN DIST 2.76357e-76 \n"
            "--- ---------------  ---\n"
            "\n--- ADD POINTS       ---\n"
            "allocated nodes 20000\n"
            "Added 3 points [reps = 0]. Batch construct 1\n"
            "Calculated dists 2 [total 2]\n"
            "CT Max LEV 2, min LEV -1\n"
            "--- ---------------- ---\n");

  const ct_tree* tree = ct.tree;
  EXPECT_EQ(tree->rt_max_lev, 2);
  EXPECT_EQ(tree->rt_min_lev, -1);
  ct_node* top = tree->root->s[0];
  ct_node* start = tree->tmp_root->s[0];
  EXPECT_EQ(depth_of(top, start), 48);  // the top stands at level 50

  ASSERT_EQ(start->n_children, 2);
  EXPECT_EQ(start->x()[0], points[0]);
  ct_node* far_leaf = start->children()[1];
  EXPECT_TRUE(is_leaf(far_leaf));
  EXPECT_EQ(far_leaf->ind()[0], 2);
  EXPECT_EQ(far_leaf->parent_dist, 3);

  // Down the self chain: level 1, then level 0 where the point at 1 hangs.
  ct_node* level1 = start->children()[0];
  EXPECT_EQ(level1->parent_dist, 0);
  ASSERT_EQ(level1->n_children, 1);
  ct_node* level0 = level1->children()[0];
  ASSERT_EQ(level0->n_children, 2);
  EXPECT_TRUE(is_leaf(level0->children()[0]));
  EXPECT_EQ(level0->children()[0]->ind()[0], 0);
  EXPECT_EQ(level0->children()[1]->ind()[0], 1);
  EXPECT_EQ(level0->children()[1]->parent_dist, 1);
  EXPECT_EQ(ct.pool_used, 3 + 51);  // three leaves, the first point's copies at levels 0..50
}

// Identical samples share one node; the cached distances of the first split
// serve every later one.
TEST(Construction, CoincidentPointsShareALeaf) {
  point_table points = line_points({0, 0, 5});
  built_tree t(points);
  cover_tree& ct = *t.ct;
  EXPECT_EQ(ct.reps, 1);
  EXPECT_EQ(ct.dist_count, 2);
  EXPECT_EQ(ct.tree->rt_max_lev, 3);
  EXPECT_EQ(ct.tree->rt_min_lev, 2);
  walk_tree(t.root(), 50, [&](ct_node* n, int) {
    EXPECT_NE(n->x()[0], points[1]) << "the second sample has no node of its own";
    if (n->x()[0] == points[0]) {
      ASSERT_EQ(n->point_count, 2);
      EXPECT_EQ(n->ind()[1], 1);
    }
  });
}

struct small_case {
  const char* name;
  std::vector<double> xs;
  int kernel_type;
  int reps;
  int rt_min_lev;
};

// Trees in which no node has two children: the search start is the top
// node, which holds every point.
TEST(Construction, TreesWithoutBranchingStartAtTheTop) {
  const small_case cases[] = {
      {"one sample", {4}, LINEAR, 0, 50},
      {"identical samples", {2, 2, 2}, LINEAR, 2, 49},
      {"sigmoid kernel: every distance -1", {1, 2, 3}, SIGMOID, 2, 49},
  };
  for (const small_case& c : cases) {
    SCOPED_TRACE(c.name);
    point_table points = line_points(c.xs);
    svm_settings s = linear_settings();
    s.kernel_type = c.kernel_type;
    cover_tree ct(&s, 0, true);
    add_points(&ct, &points.set);
    EXPECT_EQ(ct.reps, c.reps);
    EXPECT_EQ(ct.tree->rt_max_lev, -250);
    EXPECT_EQ(ct.tree->rt_min_lev, c.rt_min_lev);
    ct_node* top = ct.tree->root->s[0];
    EXPECT_EQ(ct.tree->tmp_root->count, 1);
    EXPECT_EQ(ct.tree->tmp_root->s[0], top);
    EXPECT_EQ(top->point_count, points.size());
  }
}

TEST(Construction, ChildrenLeaveTheNodeWhenASecondArrives) {
  point_table points = random_points(13, 2, 7);
  built_tree t(points, 0);
  cover_tree& ct = *t.ct;
  ct_node* parent = new_leaf(&ct, points.pointers[0], 0);
  ASSERT_TRUE(has_child_slot(parent));
  std::vector<ct_node*> expected{parent};
  for (int j = 1; j < 13; ++j) {
    expected.push_back(new_leaf(&ct, points.pointers[j], j));
    add_child(parent, expected.back());
    EXPECT_FALSE(has_child_slot(parent));
    ASSERT_EQ(parent->n_children, j + 1);
    EXPECT_EQ(std::vector<ct_node*>(parent->children(), parent->children() + j + 1), expected);
  }
  // Back to a leaf: the heap array goes, the room inside serves again.
  node_reserve_children(parent, 0);
  EXPECT_TRUE(has_child_slot(parent));
  EXPECT_TRUE(is_leaf(parent));
}

TEST(Construction, PointsLeaveTheNodeWhenASecondArrives) {
  point_table points = random_points(4, 2, 7);
  built_tree t(points, 0);
  cover_tree& ct = *t.ct;
  const int reps = ct.reps;
  ct_node* node = new_leaf(&ct, points.pointers[0], 0);
  for (int j = 1; j < 4; ++j) {
    merge_point(&ct, node, points.pointers[j], 10 + j);
    ASSERT_EQ(node->point_count, j + 1);
    EXPECT_EQ(std::vector<sparse_feature*>(node->x(), node->x() + j + 1),
              std::vector<sparse_feature*>(points.pointers.begin(), points.pointers.begin() + j + 1));
    EXPECT_EQ(node->ind()[0], 0);
    EXPECT_EQ(node->ind()[j], 10 + j);
  }
  EXPECT_EQ(ct.reps, reps + 3);
  // A copy holds the same points in their own room.
  const ct_node* copy = copy_node(&ct, node);
  ASSERT_EQ(copy->point_count, 4);
  EXPECT_NE(copy->x(), node->x());
  EXPECT_EQ(std::vector<int32_t>(copy->ind(), copy->ind() + 4), (std::vector<int32_t>{0, 11, 12, 13}));
  // Back to one point: it lives in the node again.
  node_reserve_points(node, 1);
  EXPECT_EQ(node->point_count, 1);
  EXPECT_EQ(node->x(), &node->x_room.one);
}

TEST(Construction, EmptyOrMissingSetBuildsNothing) {
  svm_settings s = linear_settings();
  cover_tree ct(&s, 0, true);
  sample_set empty;
  EXPECT_EQ(add_points(&ct, &empty), nullptr);
  EXPECT_EQ(add_points(&ct, nullptr), nullptr);
  EXPECT_EQ(ct.tree, nullptr);
}

struct shape_case {
  const char* name;
  int n, dims, pen;
  unsigned seed;
  double scale;
};

// Structural invariants on random data: every point is held, self children
// repeat their parent's point, other children lie within reach of their
// parent's level, and nothing above the search start branches.
TEST(Construction, InvariantsOnRandomData) {
  const shape_case cases[] = {
      {"dense 2-d, base 2", 400, 2, 0, 1, 1},
      {"dense 6-d, base 2", 300, 6, 0, 2, 1},
      {"relaxation 1", 300, 3, 1, 3, 1},
      {"relaxation 3, wide data", 300, 3, 3, 4, 1000},
  };
  for (const shape_case& c : cases) {
    SCOPED_TRACE(c.name);
    point_table points = random_points(c.n, c.dims, c.seed);
    for (auto& v : points.vectors) {
      for (auto& f : v) {
        if (f.index > 0) f.value *= c.scale;
      }
    }
    built_tree t(points, c.pen);
    cover_tree& ct = *t.ct;
    EXPECT_EQ(ct.pool_size % 20000, 0);

    std::set<int> all;
    for (int i = 0; i < c.n; ++i) all.insert(i);
    EXPECT_EQ(held_ids(t.root()), all);

    const int top_level = 50;
    int start_level = 1000, lowest = 1000;
    walk_tree(t.root(), top_level, [&](ct_node* n, int level) {
      if (n == t.start()) start_level = level;
      // Moved by the indexing, every node has a cache line of its own.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(n) % 64, 0u);
      if (is_leaf(n)) {
        lowest = std::min(lowest, level);
        return;
      }
      if (level > ct.tree->rt_max_lev) {
        EXPECT_EQ(n->n_children, 1) << "branch above the start";
      }
      EXPECT_EQ(n->children()[0]->x()[0], n->x()[0]);
      EXPECT_EQ(n->children()[0]->parent_dist, 0);
      for (int k = 1; k < n->n_children; ++k) {
        const ct_node* child = n->children()[k];
        const double d = tree_distance(child->x()[0], n->x()[0], t.settings);
        EXPECT_DOUBLE_EQ(child->parent_dist, d);
        EXPECT_GT(d, 0);
        EXPECT_LE(d, 2 * ct.pows[level - 1 + 250]);
      }
    });
    EXPECT_EQ(start_level, ct.tree->rt_max_lev);
    EXPECT_GT(t.start()->n_children, 1);
    EXPECT_EQ(lowest, ct.tree->rt_min_lev);
  }
}

struct far_case {
  const char* name;
  std::vector<std::vector<double>> coords;
  int pen;
};

std::vector<std::vector<double>> on_a_line(const std::vector<double>& xs) {
  std::vector<std::vector<double>> c;
  for (double x : xs) c.push_back({x});
  return c;
}

// Points beyond the reach of a top at level 50 are placed under a higher top
// and found by the searches like any other.
TEST(Construction, FarPointsAreNotLost) {
  std::vector<double> spread;
  for (int i = 0; i <= 43; ++i) spread.push_back(i);
  const far_case cases[] = {
      {"base 2, beyond 2^50", on_a_line({0, 1, 1e16, 3e16, 2}), 0},
      {"base 2, far beyond", on_a_line({0, 1e150, 5}), 0},
      {"relaxation 10, up to 2 * BASE^49", on_a_line(spread), 10},
      // Within 2 * BASE^49 of the first point, yet (0, 30) is handed up past
      // a top at 50 once (30, 0) is chosen: the top must rise.
      {"relaxation 10, handed past the top", {{0, 0}, {30, 0}, {0, 30}}, 10},
      {"relaxation 3, beyond reach", on_a_line({0, 2e4, 1, 3e4}), 3},
  };
  for (const far_case& c : cases) {
    SCOPED_TRACE(c.name);
    point_table points;
    for (const auto& x : c.coords) points.add(x);
    built_tree t(points, c.pen);
    std::set<int> all;
    for (int i = 0; i < points.size(); ++i) all.insert(i);
    EXPECT_EQ(held_ids(t.root()), all);
    for (int i = 0; i < points.size(); ++i) {
      prepare_query(*t.ct, *t.search, points[i]);
      const ct_node* n = nearest_node(*t.ct, *t.search, points[i]);
      EXPECT_EQ(tree_distance(n->x()[0], points[i], t.settings), 0) << "point " << i;
    }
  }
  point_table points = line_points({0, 1, 1e16, 3e16, 2});
  built_tree t(points);
  EXPECT_EQ(t.ct->tree->rt_max_lev, 55);  // 2^55 covers 3e16
  EXPECT_EQ(t.start(), t.root());         // the top node itself branches
}

// Runs f on a thread of its own with a stack of `bytes`.
void run_on_stack(std::size_t bytes, std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// With relaxation 1000 (BASE 1.0007) the top rises to cover 120 and the
// first point's chain runs down to near level 990, where 0 and 2 part: some
// 5800 levels, one pending insertion each. They must not live on the call
// stack, which a large -R and spread data would overflow.
TEST(Construction, DeepTreeBuildsOnASmallStack) {
  point_table points = line_points({0, 2, 120});
  svm_settings s = linear_settings();
  int levels = 0;
  std::vector<int> nearest;
  run_on_stack(256 * 1024, [&] {
    cover_tree ct(&s, 1000, true);
    add_points(&ct, &points.set);
    levels = ct.tree->rt_max_lev - ct.tree->rt_min_lev;
    tree_search search(ct);
    for (int i = 0; i < points.size(); ++i) {
      prepare_query(ct, search, points[i]);
      nearest.push_back(nearest_node(ct, search, points[i])->ind()[0]);
    }
  });
  EXPECT_GT(levels, 5000);
  EXPECT_EQ(nearest, (std::vector<int>{0, 1, 2}));
}

// Builds over dense points stream the points' rows; the same points with one
// explicit zero far out (which changes no distance but makes rows too wide)
// go through the nodes' vectors instead. Both must give the same tree node
// by node, the same caches left in the nodes and the same counts.
TEST(Construction, RowsAndVectorsBuildTheSameTree) {
  struct rows_case {
    const char* name;
    std::vector<std::vector<double>> coords;
    int pen;
    int kernel_type;
  };
  auto random_coords = [](int n, int dims, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::vector<double>> c(n, std::vector<double>(dims));
    for (auto& point : c)
      for (double& v : point) v = u(gen);
    for (int i = 0; i < n; i += 7) c[i] = c[i / 2];  // coincident points merge
    return c;
  };
  // Absent elements and negative values in the rows of whole batches.
  auto signed_sparse = [&](int n, int dims, unsigned seed) {
    auto c = random_coords(n, dims, seed);
    for (auto& point : c)
      for (double& v : point) v = v < 0.35 ? 0 : 2 * v - 1.3;
    return c;
  };
  const rows_case cases[] = {
      {"dense 4-d, base 2", random_coords(300, 4, 5), 0, LINEAR},
      {"sparse, signed, relaxation 1", signed_sparse(300, 6, 8), 1, LINEAR},
      {"sparse, signed, polynomial", signed_sparse(200, 6, 9), 0, POLY},
      {"relaxation 2, rbf", random_coords(300, 3, 6), 2, RBF},
      {"polynomial", random_coords(200, 5, 7), 0, POLY},
      {"top raised, then rebuilt", {{0, 0}, {30, 0}, {0, 30}, {1, 1}}, 10, LINEAR},
  };
  for (const rows_case& c : cases) {
    SCOPED_TRACE(c.name);
    svm_settings s;
    s.kernel_type = c.kernel_type;
    s.gamma = 0.5;
    s.coef0 = 1;
    s.degree = 2;
    point_table dense, wide;
    for (const auto& x : c.coords) {
      dense.add(x);
      wide.add(x);
    }
    wide.vectors[0].insert(wide.vectors[0].end() - 1, sparse_feature{1000000, 0.0});
    wide.refresh();
    cover_tree a(&s, c.pen, true), b(&s, c.pen, true);
    add_points(&a, &dense.set);
    add_points(&b, &wide.set);
    EXPECT_EQ(a.dist_count, b.dist_count);
    EXPECT_EQ(a.reps, b.reps);
    EXPECT_EQ(a.tree->rt_max_lev, b.tree->rt_max_lev);
    EXPECT_EQ(a.tree->rt_min_lev, b.tree->rt_min_lev);
    EXPECT_EQ(a.tree->root->s[0]->id, b.tree->root->s[0]->id);
    EXPECT_EQ(a.tree->tmp_root->s[0]->id, b.tree->tmp_root->s[0]->id);
    ASSERT_EQ(a.pool_used, b.pool_used);
    // Cached vectors, by point: the two builds hold different vectors.
    auto point_of = [](const point_table& t, const sparse_feature* v) {
      for (int i = 0; i < t.size(); ++i)
        if (t.pointers[i] == v) return i;
      return v == nullptr ? -1 : -2;
    };
    for (int i = 0; i < a.pool_used; ++i) {
      const ct_node* u = a.nodes[i];
      const ct_node* v = b.nodes[i];
      ASSERT_EQ(u->point_count, v->point_count) << "node " << i;
      for (int t = 0; t < u->point_count; ++t) EXPECT_EQ(u->ind()[t], v->ind()[t]) << "node " << i;
      ASSERT_EQ(u->n_children, v->n_children) << "node " << i;
      for (int k = 0; k < u->n_children; ++k) EXPECT_EQ(u->children()[k]->id, v->children()[k]->id) << "node " << i;
      EXPECT_EQ(u->parent_dist, v->parent_dist) << "node " << i;
      const int cached = point_of(dense, u->tmp_dist_node_c);
      EXPECT_EQ(cached, point_of(wide, v->tmp_dist_node_c)) << "node " << i;
      if (cached >= 0) {
        EXPECT_EQ(u->tmp_dist_c, v->tmp_dist_c) << "node " << i;
      }
    }
  }
}

// A build on every thread is the one-thread build: the same nodes in the
// same pool order, points, children, parent distances, caches and counts.
// Splits from 512 members run on the threads (two or more chunks each), so
// that most levels split so, with members merging, staying and moving
// within every chunk; the one-thread build runs inline in a loop of ordered
// tasks.
TEST(Construction, ThreadsBuildTheOneThreadTree) {
  const int n = 20000;
  std::mt19937 gen(25);
  std::uniform_real_distribution<double> u(0, 1);
  point_table plane, wide;
  for (int i = 0; i < n; ++i) {
    // a coarse grid: many coincident points merge during the parallel splits
    const double x = std::floor(u(gen) * 30) / 30, y = u(gen);
    plane.add({x, i % 3 == 0 ? std::floor(y * 30) / 30 : y});
    // the same spread, with one far-off small element a point: no rows
    wide.add_sparse({{1, x}, {2, y}, {3 + static_cast<int32_t>(u(gen) * 5000), 1e-3}}, 1);
  }
  struct threads_case {
    const char* name;
    point_table& points;
    int kernel_type;
    int pen;
    bool coincident;
  } cases[] = {{"rows, coincident points", plane, RBF, 0, true},
               {"rows, relaxation 2", plane, LINEAR, 2, true},
               {"vectors", wide, LINEAR, 1, false}};
  for (const threads_case& c : cases) {
    svm_settings s;
    s.kernel_type = c.kernel_type;
    s.gamma = 0.5;
    cover_tree one(&s, c.pen, true);
    run_ordered_tasks(2, {}, [&](int t) {
      if (t == 0) add_points(&one, &c.points.set);
    });
    EXPECT_EQ(one.reps > 0, c.coincident) << c.name;
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      cover_tree many(&s, c.pen, true);
      set_parallel_split_members(512, threads);
      add_points(&many, &c.points.set);
      set_parallel_split_members(0);
      EXPECT_EQ(one.dist_count, many.dist_count);
      EXPECT_EQ(one.reps, many.reps);
      EXPECT_EQ(one.tree->rt_max_lev, many.tree->rt_max_lev);
      EXPECT_EQ(one.tree->rt_min_lev, many.tree->rt_min_lev);
      EXPECT_EQ(one.tree->root->s[0]->id, many.tree->root->s[0]->id);
      EXPECT_EQ(one.tree->tmp_root->s[0]->id, many.tree->tmp_root->s[0]->id);
      ASSERT_EQ(one.pool_used, many.pool_used);
      for (int i = 0; i < one.pool_used; ++i) {
        const ct_node* a = one.nodes[i];
        const ct_node* b = many.nodes[i];
        ASSERT_EQ(a->point_count, b->point_count) << "node " << i;
        for (int t = 0; t < a->point_count; ++t) ASSERT_EQ(a->ind()[t], b->ind()[t]) << "node " << i;
        ASSERT_EQ(a->n_children, b->n_children) << "node " << i;
        for (int k = 0; k < a->n_children; ++k)
          ASSERT_EQ(a->children()[k]->id, b->children()[k]->id) << "node " << i;
        ASSERT_EQ(a->parent_dist, b->parent_dist) << "node " << i;
        ASSERT_EQ(a->tmp_dist_node_c, b->tmp_dist_node_c) << "node " << i;
        ASSERT_EQ(a->tmp_dist_c, b->tmp_dist_c) << "node " << i;
      }
    }
  }
}

// A distance that overflows would make the top climb forever.
TEST(ConstructionDeathTest, InfiniteDistanceIsRejected) {
  point_table points = line_points({0, 1e300, 5});
  EXPECT_EXIT(built_tree t(points), testing::ExitedWithCode(1), "not a finite number");
}

}  // namespace
