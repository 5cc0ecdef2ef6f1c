/*
 * Creates the tree object with its powers table and, at the end, releases the built tree, the
 * pool's nodes and the tables.
 */
#include "covertree/cover_tree.h"

#include <cstdio>
#include <cstdlib>

#include "covertree/node_pool.h"
#include "data/alloc.h"

cover_tree::cover_tree(svm_settings* param_, int PEN_, bool silent_) : param(param_), silent(silent_) {
  if (!silent) std::printf("\n--- INIT CT          ---\n");
  // Comes before the report, which reads BASE, PEN and pows[0].
  compute_powers(this, PEN_);
  if (!silent) {
    std::printf("BASE %f, PEN %d\n", BASE, PEN);
    std::printf("MIN DIST %g \n", pows[0]);
  }
  if (!silent) std::printf("--- ---------------  ---\n");
}

void mark_search_start_queried(cover_tree* ct) {
  if (ct->tree != nullptr && ct->tree->tmp_root != nullptr && ct->tree->tmp_root->count > 0)
    ct->tree->tmp_root->s[0]->parent_dist = 0;
}

cover_tree::~cover_tree() {
  std::free(child_index);
  std::free(child_rows);
  if (tree != nullptr) {
    free_node_set(tree->tmp_root);
    free_node_set(tree->root);
    free_point_table(tree->prob);
    std::free(tree);
  }
  // Must precede freeing node_blocks and nodes: pool_node finds each node through them, and the
  // nodes hold the pointers to their heap arrays.
  for (int i = 0; i < pool_size; ++i) {
    free_points(pool_node(i));
    free_children(pool_node(i));
  }
  // Frees the addresses as allocated; slot(0) may lie past the block's start after rounding up to
  // 64 bytes.
  for (int b = 0; b < node_block_count; ++b) std::free(node_blocks[b]);
  std::free(node_blocks);
  std::free(nodes);
  std::free(pows);
}
