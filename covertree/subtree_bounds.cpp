#include "covertree/subtree_bounds.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "covertree/cover_tree.h"
#include "covertree/node_pool.h"
#include "data/kernel.h"

int32_t vector_length(const sparse_feature* v) {
  int32_t n = 0;
  while (v[n].index > 0) ++n;
  return n;
}

double pair_error(int32_t length, double self) {
  // 1% over the stored self value covers its own rounding.
  return 2 * std::sqrt((4.0 * length + 16) * DBL_EPSILON * std::max(self, 0.0) * 1.01);
}

namespace {

// The float at or above d.
float round_up(double d) {
  float f = static_cast<float>(d);
  if (static_cast<double>(f) < d) f = std::nextafter(f, INFINITY);
  return f;
}

}  // namespace

subtree_bounds bounds_of(const cover_tree* ct, int64_t* distances) {
  subtree_bounds b;
  const ct_tree* tree = ct->tree;
  if (tree == nullptr || tree->root == nullptr || tree->root->count == 0 || ct->param == nullptr) return b;
  if (ct->param->kernel_type != LINEAR && ct->param->kernel_type != RBF) return b;
  const sample_set* prob = tree->prob;
  for (int i = 0; i < prob->count; ++i) {
    const sparse_feature* x = prob->x[i];
    const int32_t n = vector_length(x);
    b.largest_length = std::max(b.largest_length, n);
    b.largest_self = std::max(b.largest_self, x[n].value);
  }
  const double edge_error = pair_error(b.largest_length, b.largest_self);

  // Parents before children (breadth first from the top), then every node
  // after all of its children by walking that order backwards.
  std::vector<ct_node*> order;
  order.reserve(ct->pool_used);
  order.push_back(tree->root->s[0]);
  for (std::size_t j = 0; j < order.size(); ++j) {
    ct_node* node = order[j];
    if (is_leaf(node)) continue;
    for (int c = 0; c < node->n_children; ++c) order.push_back(node->children()[c]);
  }
  // Every node's parent in that order; the top node has none.
  std::vector<int32_t> parent(ct->pool_used, -1);
  for (const ct_node* node : order)
    if (!is_leaf(node))
      for (int c = 0; c < node->n_children; ++c) parent[node->children()[c]->id] = node->id;

  // Points: summed from the leaves up. Reach: for every leaf, its distance
  // to each ancestor's point (one distance for a run of ancestors sharing a
  // point), widened by one pair's rounding error.
  std::vector<int32_t> points(ct->pool_used, 0);
  std::vector<double> reach(ct->pool_used, 0.0);
  for (std::size_t j = order.size(); j-- > 0;) {
    const ct_node* node = order[j];
    if (is_leaf(node)) {
      points[node->id] = node->point_count;
    }
    if (parent[node->id] >= 0) {
      int32_t& up = points[parent[node->id]];
      up = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(up) + points[node->id], INT32_MAX));
    }
    if (!is_leaf(node)) continue;
    const sparse_feature* x = node->x()[0];
    const sparse_feature* last = x;
    double d = 0;
    for (int32_t a = parent[node->id]; a >= 0; a = parent[a]) {
      const sparse_feature* p = ct->node_of(a)->x()[0];
      if (p != last) {
        d = tree_distance(p, x, *ct->param) + edge_error;
        ++*distances;
        last = p;
      }
      reach[a] = std::max(reach[a], d);
    }
  }
  // Leaves: counted from the leaves up; their first one numbered depth
  // first, so that a subtree's leaves are one run of leaf_order.
  std::vector<int32_t> leaves(ct->pool_used, 0);
  for (std::size_t j = order.size(); j-- > 0;) {
    const ct_node* node = order[j];
    if (is_leaf(node)) leaves[node->id] = 1;
    if (parent[node->id] >= 0) leaves[parent[node->id]] += leaves[node->id];
  }
  std::vector<int32_t> first(ct->pool_used, 0);
  std::vector<const ct_node*> stack{order[0]};
  while (!stack.empty()) {
    const ct_node* node = stack.back();
    stack.pop_back();
    first[node->id] = static_cast<int32_t>(b.leaf_order.size());
    if (is_leaf(node)) {
      b.leaf_order.push_back(node);
      continue;
    }
    for (int c = node->n_children; c-- > 0;) stack.push_back(node->children()[c]);
  }
  b.node.resize(ct->pool_used);
  for (int32_t n = 0; n < ct->pool_used; ++n)
    b.node[n] = subtree_bound{round_up(reach[n]), points[n], first[n], leaves[n]};
  b.usable = true;
  return b;
}
