#pragma once
// The state of the searches over one built (or loaded) cover tree: the level
// sets a search walks, its sort buffers, the distance cache of every node and
// the count of distances computed. The tree itself is only read by a search
// (queries.h takes it as const), so any number of searches run on one tree
// at once, each on a state of its own; one state serves one search at a time.
//
// The cache keeps, by node id, the last query vector whose distance to the
// node's first point was computed and that distance: a state remembers every
// distance it computed until forget_cached_distances, and never one that
// another state or the construction computed, unless it was made to
// continue the construction's caches (seed_from_build).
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

  // The distance cache, one entry per node id.
  cached_distance* cache = nullptr;
  int32_t cache_size = 0;                 // entries: the tree's pool when made

  int64_t dist_count = 0;                 // distances this state computed (cache misses
                                          // and direct ones)

  // A state for the searches of `tree`: no buffers yet (the searches grow
  // them), an empty cache for each node of its pool.
  explicit tree_search(const cover_tree& tree);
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
};

// tree_distance(v, node->x()[0]) through the state's cache entry for the
// node; every miss counts in s.dist_count.
inline double search_distance(const cover_tree& ct, tree_search& s, const ct_node* node,
                              const sparse_feature* v) {
  cached_distance& entry = s.cache[node->id];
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
