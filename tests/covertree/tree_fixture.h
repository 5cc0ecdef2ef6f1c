#pragma once
// Small point sets and tree walks for the cover tree tests.
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/tree_search.h"
#include "covertree/node_pool.h"
#include "data/kernel.h"

// Owns the vectors of a sample set built in memory. Point i's sentinel
// carries -i, as the dataset reader would set it.
struct point_table {
  std::vector<std::vector<sparse_feature>> vectors;
  std::vector<sparse_feature*> pointers;
  std::vector<double> labels;
  sample_set set;

  // Dense points: feature j+1 holds coordinate j; zero coordinates are left out.
  void add(const std::vector<double>& coords, double label = 1) {
    std::vector<sparse_feature> v;
    for (size_t j = 0; j < coords.size(); ++j)
      if (coords[j] != 0) v.push_back({static_cast<int32_t>(j + 1), coords[j]});
    add_sparse(std::move(v), label);
  }
  void add_sparse(std::vector<sparse_feature> v, double label) {
    v.push_back({-static_cast<int32_t>(vectors.size()), 0});
    vectors.push_back(std::move(v));
    labels.push_back(label);
    refresh();
  }
  void refresh() {
    pointers.clear();
    for (auto& v : vectors) pointers.push_back(v.data());
    set.count = static_cast<int32_t>(vectors.size());
    set.x = pointers.data();
    set.y = labels.data();
  }
  sparse_feature* operator[](int i) { return pointers[i]; }
  int size() const { return static_cast<int>(vectors.size()); }
};

// Points on a line: point i at coordinate xs[i].
inline point_table line_points(const std::vector<double>& xs) {
  point_table t;
  for (double x : xs) t.add({x});
  return t;
}

// n points of `features` features, each present with probability
// `presence` and uniform in [-1, 1): the vectors hold different index sets,
// and zeros are left out.
inline point_table sparse_points(int n, unsigned seed, int features, double presence) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::bernoulli_distribution present(presence);
  point_table t;
  for (int i = 0; i < n; ++i) {
    std::vector<double> c(features, 0.0);
    for (double& v : c)
      if (present(gen)) v = u(gen);
    t.add(c);
  }
  return t;
}

// A point set of a table of search cases, with the tree's kernel and -R.
struct fixture_case {
  const char* name;
  point_table (*points)(unsigned seed);
  int kernel;
  int pen;
};

// n points with `dims` uniform coordinates in [0, 1).
inline point_table random_points(int n, int dims, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  point_table t;
  for (int i = 0; i < n; ++i) {
    std::vector<double> c(dims);
    for (double& v : c) v = u(gen);
    t.add(c, u(gen) < 0.5 ? 1 : -1);
  }
  return t;
}

inline svm_settings linear_settings() {
  svm_settings s;
  s.kernel_type = LINEAR;
  return s;
}

// A tree built silently over `points` with relaxation `pen`.
struct built_tree {
  svm_settings settings = linear_settings();
  std::unique_ptr<cover_tree> ct;
  // A search state continuing the build's caches, as a training's is.
  std::unique_ptr<tree_search> search;
  built_tree(point_table& points, int pen = 0) {
    ct = std::make_unique<cover_tree>(&settings, pen, true);
    add_points(ct.get(), &points.set);
    search = std::make_unique<tree_search>(*ct, tree_search::seed::from_build);
  }
  ct_node* root() const { return ct->tree->root->s[0]; }
  ct_node* start() const { return ct->tree->tmp_root->s[0]; }
};

// Visits every node below `top` once with its level (a leaf is visited at
// the level where it was placed).
inline void walk_tree(ct_node* top, int top_level,
                      const std::function<void(ct_node*, int)>& visit) {
  std::set<ct_node*> seen;
  std::function<void(ct_node*, int)> go = [&](ct_node* n, int level) {
    if (!seen.insert(n).second) return;
    visit(n, level);
    if (is_leaf(n)) return;
    for (int c = 0; c < n->n_children; ++c) go(n->children()[c], level - 1);
  };
  go(top, top_level);
}

// Depth of `target` below `top` along first children and others, -1 if absent.
inline int depth_of(ct_node* top, ct_node* target) {
  int found = -1;
  walk_tree(top, 0, [&](ct_node* n, int level) {
    if (n == target && found < 0) found = -level;
  });
  return found;
}

// Ids of all points held by nodes below `top`.
inline std::set<int> held_ids(ct_node* top) {
  std::set<int> ids;
  walk_tree(top, 0, [&](ct_node* n, int) {
    for (int j = 0; j < n->point_count; ++j) ids.insert(n->ind()[j]);
  });
  return ids;
}

inline double distance(point_table& p, int a, const sparse_feature* v, const svm_settings& s) {
  return tree_distance(p[a], v, s);
}
