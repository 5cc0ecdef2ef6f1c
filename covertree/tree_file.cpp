#include "covertree/tree_file.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "covertree/node_pool.h"
#include "data/kernel.h"

namespace {

// The levels breadth first from the search start: each level lists the
// children of the non-leaf nodes above it, so a leaf is listed once, where it
// was placed. The walk ends at the first level of leaves only, which is
// rt_min_lev; a tree without branching (rt_max_lev below rt_min_lev) is
// walked the same way from its search start.
std::vector<std::vector<const ct_node*>> tree_levels(const ct_tree* t) {
  std::vector<std::vector<const ct_node*>> levels;
  std::vector<const ct_node*> current{t->tmp_root->s[0]};
  while (!current.empty()) {
    std::vector<const ct_node*> next;
    for (const ct_node* node : current)
      if (!is_leaf(node)) next.insert(next.end(), node->children(), node->children() + node->n_children);
    levels.push_back(std::move(current));
    current = std::move(next);
  }
  return levels;
}

}  // namespace

void write_tree_levels(std::FILE* f, const ct_tree* t) {
  const auto levels = tree_levels(t);
  const int lowest = t->rt_min_lev;
  const int count = static_cast<int>(levels.size());
  for (int l = 0; l < count; ++l) {
    std::fprintf(f, "\n LEVEL %d - %d\n", lowest + count - 1 - l, static_cast<int>(levels[l].size()));
    for (const ct_node* node : levels[l]) {
      std::fprintf(f, "%d ", node->point_count);
      for (int j = 0; j < node->point_count; ++j) std::fprintf(f, "%d ", node->ind()[j]);
      if (is_leaf(node))
        std::fputs("-1 ", f);
      else
        std::fprintf(f, "%d ", node->n_children);
      std::fprintf(f, "%.8g\n", node->parent_dist);
    }
    std::fputc('\n', f);
  }
}

void read_tree_levels(model_reader& r, cover_tree* ct) {
  ct_tree* t = ct->tree;
  const int n_points = t->prob->count;
  const bool branching = t->rt_max_lev >= t->rt_min_lev;
  const long long span = static_cast<long long>(t->rt_max_lev) - t->rt_min_lev + 1;
  long long levels_read = 0;
  std::vector<ct_node*> previous, current;
  long long open_slots = 1;
  while (open_slots > 0) {
    int level = 0, m = 0;
    do {
      if (!r.next_line()) r.format_error();
    } while (std::sscanf(r.line.c_str(), " LEVEL %d - %d", &level, &m) != 2);
    if (m != open_slots) r.format_error();
    if (branching && ++levels_read > span) r.format_error();

    current.clear();
    long long next_slots = 0;
    for (int k = 0; k < m; ++k) {
      long long np = 0;
      if (!r.number(&np) || np < 1 || np > n_points) r.format_error();
      ct_node* node = take_pool_node(ct);
      current.push_back(node);
      node_reserve_points(node, static_cast<int>(np));
      for (int j = 0; j < np; ++j) {
        long long id = -1;
        if (!r.number(&id)) {
          if (np == 1) model_reader::loading_error();
          r.format_error();
        }
        if (id < 0 || id >= n_points) r.format_error();
        node->x()[j] = t->prob->x[id];
        node->ind()[j] = static_cast<int>(id);
      }
      long long children = 0;
      double parent_dist = 0;
      if (!r.number(&children) || std::fscanf(r.f, "%lf\n", &parent_dist) != 1) r.format_error();
      if (children != -1 && (children < 1 || children > n_points - next_slots)) r.format_error();
      if (!std::isfinite(parent_dist)) r.format_error();
      node_reserve_children(node, static_cast<int>(children));
      node->parent_dist = parent_dist;
      if (!is_leaf(node)) next_slots += children;
    }

    if (previous.empty()) {
      t->tmp_root = new_node_set_sized(1, "tree->tmp_root", "tree->tmp_root->s");
      node_set_append(t->tmp_root, current[0]);
    }
    size_t next = 0;
    for (ct_node* parent : previous)
      if (!is_leaf(parent))
        for (int c = 0; c < parent->n_children; ++c) parent->children()[c] = current[next++];

    open_slots = next_slots;
    previous.swap(current);
  }
  if (branching && levels_read != span) r.format_error();
  index_children(ct, false);  // its nodes were made level by level
}

namespace {

// Levels of a factor 8 in distance: how much higher than the stored tree's
// search start a tree over some of its points can need to start (another
// first point, at most twice as far from the rest, and a split that can
// come a doubling below the distance), with some room to spare.
double level_margin(const cover_tree* ct) { return 3 * std::ceil(std::log(2.0) / std::log(ct->BASE)) + 64; }

// The nodes a tree over `centers` of the file's points may take. The file
// lists every node of the tree over all its points, one line of at least 8
// bytes each, and a tree over some of them needs no more, but for its top.
int center_tree_budget(const cover_tree* ct, long long file_bytes, int centers) {
  const double budget = file_bytes / 4.0 + centers * level_margin(ct) + 1024;
  return budget < INT32_MAX ? static_cast<int>(budget) : INT32_MAX;
}

}  // namespace

void build_center_tree(model_reader& r, cover_tree* ct, int stored_min_lev, int stored_max_lev) {
  ct_tree* t = ct->tree;
  const sample_set* prob = t->prob;
  double farthest = 0;
  for (int c = 1; c < prob->count; ++c)
    farthest = std::max(farthest, tree_distance(prob->x[0], prob->x[c], *ct->param));
  if (farthest > 0 && std::isfinite(farthest) &&
      std::log(farthest) / std::log(ct->BASE) > std::max(50, stored_max_lev) + level_margin(ct)) {
    r.line = "rt_max_lev " + std::to_string(stored_max_lev) + "\n";
    r.format_error();
  }

  t->root = new_node_set_sized(1, "tree->root", "tree->root->s");
  t->tmp_root = new_node_set_sized(1, "tree->tmp_root", "tree->tmp_root->s");
  ct_node* first = new_leaf(ct, prob->x[0], 0);
  node_set* near = new_node_set();
  for (int c = 1; c < prob->count; ++c) node_set_append(near, new_leaf(ct, prob->x[c], c));
  t->rt_min_lev = 50;
  t->rt_max_lev = -250;
  ct->node_budget = center_tree_budget(ct, r.end, prob->count);
  read_failure failure;
  const bool built = build_from_leaves(ct, first, near, &failure) != nullptr;
  free_node_set(near);
  ct->node_budget = INT32_MAX;
  if (!built) throw model_error{failure};
  if (ct->budget_exceeded) {
    r.line = "rt_min_lev " + std::to_string(stored_min_lev) + "\n";
    r.format_error();
  }
  if (!ct->silent) std::printf("allocated nodes %d\n", ct->pool_size);
}
