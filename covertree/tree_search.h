#pragma once
// The state of the searches over one built (or loaded) cover tree: the level
// sets a search walks, its sort buffers, the distance cache of every node and
// the count of distances computed. The tree itself is only read by a search
// (queries.h takes it as const), so any number of searches run on one tree
// at once, each on a state of its own; one state serves one search at a time.
//
// The cache keeps, by node id, the last query vector whose distance to the
// node's first point was computed and that distance. A state keeps it in one
// of two ways (cache_mode): for every node, remembering every distance it
// computed until forget_cached_distances, and never one that another state
// or the construction computed, unless it was made to continue the
// construction's caches (seed_from_build); or for the current query only,
// in a table sized by what that query's searches touch, for callers that
// never come back to a query vector once they search another one: there
// both ways find the same distances, so the answers and the distance counts
// are the same, and a state costs what one query needs instead of 16 bytes
// per node of the tree.
//
// Ownership: the state owns every buffer below and frees them when it is
// destroyed; it refers to the tree only through the searches' arguments and
// must be used with the tree it was made for (its cache has one entry per
// node of that tree's pool). Buffers grow as a search needs and never shrink;
// their content is meaningless between searches, except the cache.
#include <cstdint>

#include "covertree/cover_tree.h"
#include "data/kernel.h"

// One node's entry of a search state's distance cache: 16 bytes, so that a
// search reads both halves of an entry with one fetch.
struct cached_distance {
  const sparse_feature* vec;  // the query vector whose distance `dist` is; null when empty
  double dist;                // tree_distance(vec, the node's x()[0])
};

// A record of the neighbors buffer: a distance and the position it belongs to.
struct neighbor_entry {
  double dist;   // distance to the query
  double pos;    // position in the buffer that was sorted or selected
};

// How a state keeps its distance cache (see above).
enum class cache_mode {
  every_node,  // an entry for every node id, kept until forgotten
  per_query,   // the current query vector's entries only: a search with another
               // vector starts the table afresh
};

// An entry of a per-query table: the node id it belongs to (-1: free) and
// the entry.
struct query_slot {
  int32_t id;
  cached_distance entry;
};

struct tree_search {
  // "Q": the children examined at the current level of a search.
  node_set* examined = nullptr;
  // "Qim1": the nodes kept for the next level; the k-nearest result.
  node_set* kept = nullptr;
  // Distance of each entry of `examined` while a level is measured, of each
  // entry of `kept` once the level is cut (entries compacted alongside).
  double* kept_dist = nullptr;
  neighbor_entry** neighbors = nullptr;   // sort records of the candidates, by rank
  neighbor_entry* neighbor_store = nullptr;  // the records behind neighbors, one block
  int32_t neighbors_ready = 0;            // leading entries of neighbors that point into
                                          // neighbor_store (neighbor_records)
  ct_node** ranked_nodes = nullptr;       // the candidate node at each sorted position
  int32_t capacity = 0;                   // entries of examined, kept, kept_dist,
                                          // neighbors and ranked_nodes

  double* select = nullptr;               // knn_candidates: a copy of a level's distances,
                                          // reordered to find the k-th smallest
  int32_t select_capacity = 0;            // entries in select

  // The query as the dense rows read it: its elements of index <= D.
  int32_t q_index[max_dense_width];
  double q_value[max_dense_width];
  int32_t q_count = 0;
  double q_self = 0;                      // its self value
  bool q_dense = false;                   // the current search uses the dense rows

  cache_mode mode = cache_mode::every_node;
  // every_node: the distance cache, one entry per node id; null per query.
  cached_distance* cache = nullptr;
  int32_t cache_size = 0;                 // entries: the tree's pool when made
  // per_query: an open-addressed table of the current query's entries, by
  // node id (linear probing from the id's hash), at most half full.
  query_slot* slots = nullptr;
  int32_t slot_bits = 0;                  // the table has 2^slot_bits slots
  int32_t slots_used = 0;                 // slots holding an entry
  const sparse_feature* slots_query = nullptr;  // the vector the entries belong to

  int64_t dist_count = 0;                 // distances this state computed (cache misses
                                          // and direct ones)

  // A state for the searches of `tree`: no buffers yet (the searches grow
  // them), an empty cache for each node of its pool.
  explicit tree_search(const cover_tree& tree, cache_mode mode = cache_mode::every_node);
  // The same with the cache holding what the construction left in the
  // nodes' own caches: searches that follow the build on this state meet
  // the distances it computed, as if the build had been their first search.
  enum class seed { from_build };
  tree_search(const cover_tree& tree, seed);
  ~tree_search();
  tree_search(const tree_search&) = delete;
  tree_search& operator=(const tree_search&) = delete;

  // Grows the buffers of the level sets and the sort to at least n entries
  // (doubling), keeping the kept set's entries.
  void reserve(int n);
  // The selection buffer with room for at least n entries.
  double* reserve_select(int n);

  // per_query: the slot of node id, claimed (with an empty entry) when the
  // table has none; the table doubles when it would be more than half full,
  // which moves the slots.
  query_slot& claim_slot(int32_t id) {
    const uint32_t mask = (uint32_t{1} << slot_bits) - 1;
    for (uint32_t k = slot_of(id);; k = (k + 1) & mask) {
      query_slot& slot = slots[k];
      if (slot.id == id) return slot;
      if (slot.id < 0) {
        if (2 * (slots_used + 1) > (1 << slot_bits)) return grow_slots(id);
        ++slots_used;
        slot = query_slot{id, cached_distance{nullptr, 0}};
        return slot;
      }
    }
  }
  uint32_t slot_of(int32_t id) const {
    return static_cast<uint32_t>((static_cast<uint64_t>(static_cast<uint32_t>(id)) * 0x9E3779B97F4A7C15ull) >>
                                 (64 - slot_bits));
  }
  // Empties the table for the query v.
  void start_query(const sparse_feature* v);

 private:
  query_slot& grow_slots(int32_t id);
};

// The cache entry of node `id` for a search with query v: in per_query mode
// a v other than the table's empties the table first. Valid until the next
// call on the state.
inline cached_distance& cache_entry(tree_search& s, int32_t id, const sparse_feature* v) {
  if (s.cache != nullptr) return s.cache[id];
  if (v != s.slots_query) s.start_query(v);
  return s.claim_slot(id).entry;
}

// The entry of node `id` as the searches so far left it, for copying one
// node's entry to another within a search (a self child's).
inline cached_distance& current_entry(tree_search& s, int32_t id) {
  return s.cache != nullptr ? s.cache[id] : s.claim_slot(id).entry;
}

// Fetches the memory of node id's entry ahead of its use.
inline void prefetch_cache_entry(const tree_search& s, int32_t id) {
  if (s.cache != nullptr)
    __builtin_prefetch(s.cache + id);
  else
    __builtin_prefetch(s.slots + s.slot_of(id));
}

// tree_distance(v, node->x()[0]) through the state's cache entry for the
// node; every miss counts in s.dist_count.
inline double search_distance(const cover_tree& ct, tree_search& s, const ct_node* node,
                              const sparse_feature* v) {
  cached_distance& entry = cache_entry(s, node->id, v);
  if (entry.vec == v) return entry.dist;
  const double d = tree_distance(v, node->x()[0], *ct.param);
  ++s.dist_count;
  entry = cached_distance{v, d};
  return d;
}

// Empties the distance cache. The cache knows a query by the address of its
// vector, so a caller that frees its query vectors and then queries with new
// ones, which may reuse those addresses, calls this first.
void forget_cached_distances(tree_search& s);
