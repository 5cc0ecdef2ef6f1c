// The node pool's slots: the indexing moves the nodes into search order in
// place, across however many blocks the pool grew by, and the tree it leaves
// is the one a single block gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "covertree/node_pool.h"
#include "covertree/queries.h"
#include "covertree/tree_file.h"
#include "covertree/tree_search.h"
#include "tests/covertree/tree_fixture.h"

namespace {

// The stored levels of a tree, as the model file writes them.
std::string levels_text(const cover_tree& ct) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&text, &size);
  write_tree_levels(f, ct.tree);
  std::fclose(f);
  std::string s(text, size);
  std::free(text);
  return s;
}

// Points with coincident ones (merged nodes) and clusters (wide branching).
point_table clustered_points() {
  point_table t = random_points(400, 3, 31);
  for (int i = 0; i < 40; ++i) t.add({0.25, 0.5, 0.75});
  for (int i = 0; i < 60; ++i) t.add({0.1 + 1e-3 * i, 0.2, 0.3});
  return t;
}

TEST(NodePool, NodesMoveInPlaceIntoSearchOrderAcrossBlocks) {
  point_table points = clustered_points();
  svm_settings settings;
  cover_tree one_block(&settings, 0, true);
  add_points(&one_block, &points.set);
  for (int step : {1, 7, 64}) {
    SCOPED_TRACE("pool step " + std::to_string(step));
    cover_tree ct(&settings, 0, true);
    ct.pool_step = step;
    add_points(&ct, &points.set);
    ASSERT_GT(ct.node_block_count, 1);
    // Every id names its own slot, and the pool table lists each node once.
    std::set<int> ids;
    for (int n = 0; n < ct.pool_size; ++n) {
      const ct_node* node = ct.nodes[n];
      ASSERT_EQ(ct.node_of(node->id), node);
      ids.insert(node->id);
    }
    ASSERT_EQ(static_cast<int>(ids.size()), ct.pool_size);
    // Search order: a walk from the search start meets the ids in order.
    std::vector<const ct_node*> walk = {ct.tree->tmp_root->s[0]};
    std::set<const ct_node*> seen = {walk[0]};
    for (size_t q = 0; q < walk.size(); ++q) {
      ASSERT_EQ(walk[q]->id, static_cast<int>(q));
      for (int c = 0; c < walk[q]->n_children; ++c) {
        const ct_node* child = walk[q]->children()[c];
        if (seen.insert(child).second) walk.push_back(child);
      }
    }
    // The same tree as one block gives, node for node, and the same searches.
    EXPECT_EQ(levels_text(ct), levels_text(one_block));
    tree_search s(ct), t(one_block);
    point_table queries = random_points(30, 3, 32);
    for (int q = 0; q < queries.size(); ++q) {
      prepare_query(ct, s, queries[q]);
      prepare_query(one_block, t, queries[q]);
      const ct_node* a = nearest_node(ct, s, queries[q]);
      const ct_node* b = nearest_node(one_block, t, queries[q]);
      ASSERT_EQ(a->id, b->id);
      EXPECT_EQ(a->ind()[0], b->ind()[0]);
    }
    EXPECT_EQ(s.dist_count, t.dist_count);
  }
}

}  // namespace
