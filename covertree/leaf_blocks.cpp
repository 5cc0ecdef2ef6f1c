#include "covertree/leaf_blocks.h"

#include <algorithm>

#include "covertree/cover_tree.h"
#include "covertree/node_pool.h"
#include "covertree/subtree_bounds.h"

namespace {

// Blocks of the rows of the first points of nodes; a null node leaves its
// row zero.
row_blocks rows_of(const std::vector<const ct_node*>& nodes, int width) {
  constexpr int kLanes = row_blocks::kLanes;
  row_blocks b;
  const long n = static_cast<long>(nodes.size());
  const long count = (n + kLanes - 1) / kLanes;
  b.width = width;
  b.rows = static_cast<int32_t>(n);
  b.blocks.assign(count * (width + 1) * kLanes, 0.0);
  std::vector<double> row(width + 1);
  for (long r = 0; r < n; ++r) {
    if (nodes[r] == nullptr) continue;
    fill_row(nodes[r]->x()[0], width, row.data());
    double* block = b.blocks.data() + (r / kLanes) * (width + 1) * kLanes;
    const int lane = static_cast<int>(r % kLanes);
    for (int k = 0; k <= width; ++k) block[k * kLanes + lane] = row[k];
  }
  return b;
}

}  // namespace

leaf_blocks blocks_of(const cover_tree* ct, const subtree_bounds& bounds, int32_t cell_leaves) {
  leaf_blocks b;
  if (!bounds.usable || ct->dense_width <= 0 || ct->child_rows == nullptr) return b;
  const int width = ct->dense_width;
  b.width = width;
  b.cell_leaves = std::max(cell_leaves, 1);
  b.points.reserve(bounds.leaf_order.size());
  for (const ct_node* leaf : bounds.leaf_order) b.points.push_back(leaf->point_count);

  // Depth first from the top node, the cells in leaf order.
  std::vector<const ct_node*> tops;
  std::vector<const ct_node*> stack{ct->tree->root->s[0]};
  while (!stack.empty()) {
    const ct_node* node = stack.back();
    stack.pop_back();
    const subtree_bound& nb = bounds.node[node->id];
    if (nb.leaves <= b.cell_leaves) {
      tops.push_back(node);
      b.cell_first.push_back(nb.first_leaf);
      b.cell_reach.push_back(nb.reach);
      continue;
    }
    for (int c = node->n_children; c-- > 0;) stack.push_back(node->children()[c]);
  }
  b.cell_first.push_back(static_cast<int32_t>(bounds.leaf_order.size()));
  b.cell_rows = rows_of(tops, width);

  // The leaves of every cell of several leaves from a block's first lane;
  // a one-leaf cell's row is its top's (the same point).
  std::vector<const ct_node*> slots;
  for (int32_t c = 0; c < b.cells(); ++c) {
    const int32_t first = b.cell_first[c], count = b.cell_first[c + 1] - first;
    if (count == 1) {
      b.cell_slot.push_back(-1);
      continue;
    }
    b.cell_slot.push_back(static_cast<int32_t>(slots.size()));
    for (int32_t l = first; l < first + count; ++l) slots.push_back(bounds.leaf_order[l]);
    while (slots.size() % row_blocks::kLanes != 0) slots.push_back(nullptr);
  }
  b.leaf_rows = rows_of(slots, width);
  return b;
}
