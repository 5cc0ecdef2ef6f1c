/*
 * Creates, grows, empties and frees the buffers of one search state. The constructor allocates
 * only one form of distance cache, and a null cache pointer then means the per-query table is in
 * use. The level and sort buffers start empty and grow together in reserve, so one capacity covers
 * them. The table is emptied by start_query and doubled by grow_slots.
 */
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

namespace {

// Slots of a new per-query table (2^bits): a small query's entries.
constexpr int kFirstSlotBits = 8;

query_slot* empty_slots(int bits) {
  const int n = 1 << bits;
  auto* slots = alloc_array<query_slot>(n, "cache");
  for (int k = 0; k < n; ++k) slots[k].id = -1;
  return slots;
}

}  // namespace

tree_search::tree_search(const cover_tree& tree, cache_mode mode_)
    : examined(new_level_set("Q")), kept(new_level_set("Qim1")), mode(mode_) {
  // An empty pool still gets one entry, so cache is sized at least 1.
  cache_size = tree.pool_used > 0 ? tree.pool_used : 1;
  if (mode == cache_mode::every_node) {
    cache = alloc_array<cached_distance>(cache_size, "cache");
  } else {
    slot_bits = kFirstSlotBits;
    slots = empty_slots(slot_bits);
  }
  forget_cached_distances(*this);
}

// Delegates with the default every_node mode, so cache is allocated before the loop fills it by
// node id.
tree_search::tree_search(const cover_tree& tree, seed) : tree_search(tree) {
  for (int i = 0; i < tree.pool_used && i < cache_size; ++i) {
    const ct_node* node = tree.pool_node(i);
    cache[node->id] = cached_distance{node->tmp_dist_node_c, node->tmp_dist_c};
  }
}

tree_search::~tree_search() {
  for (node_set* set : {examined, kept}) {
    std::free(set->s);
    std::free(set);
  }
  // One free each suffices for neighbors and neighbor_store, as the records are one block; the
  // unused cache form is null, which free ignores.
  std::free(kept_dist);
  std::free(neighbors);
  std::free(neighbor_store);
  std::free(ranked_nodes);
  std::free(select);
  std::free(cache);
  std::free(slots);
}

void tree_search::start_query(const sparse_feature* v) {
  const int n = 1 << slot_bits;
  // With no slot used every id is already -1, so the sweep is skipped.
  if (slots_used > 0)
    for (int k = 0; k < n; ++k) slots[k].id = -1;
  slots_used = 0;
  slots_query = v;
}

// With 256 slots, the 129th id arrives here (2 * 129 > 256) and the table becomes 512.
query_slot& tree_search::grow_slots(int32_t id) {
  const int old_n = 1 << slot_bits;
  query_slot* old = slots;
  ++slot_bits;
  slots = empty_slots(slot_bits);
  const uint32_t mask = (uint32_t{1} << slot_bits) - 1;
  for (int k = 0; k < old_n; ++k) {
    if (old[k].id < 0) continue;
    // The hash keeps its top slot_bits bits, so entries must be placed again under the new size.
    uint32_t at = slot_of(old[k].id);
    while (slots[at].id >= 0) at = (at + 1) & mask;
    slots[at] = old[k];
  }
  std::free(old);
  return claim_slot(id);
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
  if (s.cache == nullptr) {
    s.start_query(nullptr);
    return;
  }
  // A null vec matches no query vector, so the next lookup computes its distance.
  for (int i = 0; i < s.cache_size; ++i) s.cache[i] = cached_distance{nullptr, 0};
}
