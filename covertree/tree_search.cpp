#include "covertree/tree_search.h"

#include <cstdlib>
#include <initializer_list>

#include "data/alloc.h"

namespace {

node_set* new_level_set(const char* label) {
  auto* set = alloc_array<node_set>(1, label);
  set->s = nullptr;
  set->count = set->capacity = 0;
  return set;
}

}  // namespace

tree_search::tree_search(const cover_tree& tree)
    : examined(new_level_set("Q")), kept(new_level_set("Qim1")) {
  cache_size = tree.pool_used > 0 ? tree.pool_used : 1;
  cache = alloc_array<cached_distance>(cache_size, "cache");
  forget_cached_distances(*this);
}

tree_search::tree_search(const cover_tree& tree, seed) : tree_search(tree) {
  for (int i = 0; i < tree.pool_used && i < cache_size; ++i) {
    const ct_node* node = tree.nodes[i];
    cache[node->id] = cached_distance{node->tmp_dist_node_c, node->tmp_dist_c};
  }
}

tree_search::~tree_search() {
  for (node_set* set : {examined, kept}) {
    std::free(set->s);
    std::free(set);
  }
  std::free(kept_dist);
  std::free(neighbors);
  std::free(neighbor_store);
  std::free(ranked_nodes);
  std::free(select);
  std::free(cache);
}

void tree_search::reserve(int n) {
  if (n <= capacity) return;
  // Sized by use rather than to the tree's points: the sets of a level stay
  // far below them in most searches, and a state per thread would otherwise
  // each hold room for every point.
  int grown = capacity < 1 ? 1 : capacity;
  while (grown < n) grown *= 2;
  examined->s = realloc_array(examined->s, grown, "Q->s");
  examined->capacity = grown;
  kept->s = realloc_array(kept->s, grown, "Qim1->s");
  kept->capacity = grown;
  kept_dist = realloc_array(kept_dist, grown, "Q->s");
  ranked_nodes = realloc_array(ranked_nodes, grown, "nodes2");
  neighbors = realloc_array(neighbors, grown, "neighbors");
  neighbor_store = realloc_array(neighbor_store, grown, "neighbors[i]");
  neighbors_ready = 0;  // the records may have moved
  capacity = grown;
}

double* tree_search::reserve_select(int n) {
  if (n > select_capacity) {
    select = realloc_array(select, n, "select");
    select_capacity = n;
  }
  return select;
}

void forget_cached_distances(tree_search& s) {
  for (int i = 0; i < s.cache_size; ++i) s.cache[i] = cached_distance{nullptr, 0};
}
