#pragma once
// The cover tree object: a batch-built cover tree over a sample set in the
// space of tree_distance, with its point table, node pool and search index.
// The state of a search lives apart (tree_search.h), so that searches only
// read the tree; whatever is built from its neighbourhoods lives with the
// code that builds it.
//
// Levels. Level i has the radius BASE^i = pows[i + 250]. The top node stands
// at level 50 (higher only when the data lies farther from the first point
// than 2 * BASE^49 reaches); levels are not stored in the nodes but follow
// from the depth below the search start, which stands at rt_max_lev.
//
// Invariants of a built tree:
//  - Every node has at least one child. A leaf is a node whose only child is
//    the node itself: n_children == 1 && children()[0] == the node. Every test
//    for a leaf is exactly this test (is_leaf in node_pool.h).
//  - The self child of a node holds the same first point x()[0] one level
//    lower and has parent_dist == 0; no other child has parent_dist 0.
//  - A child of a node at level i lies within 2 * BASE^(i-1) of it, so the
//    subtree below a node at level i-1 lies within BASE^i of it (base 2).
//  - Points closer than pows[0] ("MIN DIST") to a node's first point were
//    merged into that node: point_count > 1, x()[1..] and ind()[1..] hold them.
//    A node and its self child may hold different coincident points.
//  - ind()[j] is the position of x()[j] in tree->prob; the sentinel of x()[j]
//    carries minus the sample's id and its self value.
//  - Construction cache: tmp_dist_node_c == v implies tmp_dist_c ==
//    tree_distance(v, x()[0]) (vectors compared by address); null means
//    nothing is cached. Only the construction writes it; searches keep
//    their caches in their own state.
//
// Ownership. The object owns its ct_tree with the root and search-start sets
// and the point table's arrays (never the vectors, which belong to the
// caller's sample_set), every node with its arrays, the pool, pows, the
// search index. Never the settings `param`.
//
// Searches read the tree and write only their tree_search, so searches on
// states of their own run in parallel; nothing may change the tree while
// they run.
#include <cstdint>

#include "data/sample_set.h"
#include "data/svm_settings.h"

// One tree node. Allocated only by the node pool (node_pool.h). 64 bytes,
// so that a search meets one node per cache line.
//
// Room inside the node: one point (x[0] with its position) and one child
// (a leaf's self entry, most nodes) live in the node itself, so that a
// search reaches them without another memory access; more points or
// children live in heap arrays. point_count > 1 and n_children > 1 say
// which: read them through x(), ind() and children(), and change their
// number only through node_pool.h, which moves them between the two.
struct alignas(64) ct_node {
  union point_room {
    sparse_feature* one;     // the only point (point_count <= 1)
    sparse_feature** many;   // point_count points on the heap
  } x_room;
  union position_room {
    int32_t one;             // the only point's position (point_count <= 1)
    int32_t* many;           // point_count positions on the heap
  } ind_room;
  union child_room {
    ct_node* one;            // the only child (n_children <= 1)
    ct_node** many;          // the heap array (n_children > 1): room for 3, 6 or a multiple
                             // of 10 while built here, exactly n_children when read
                             // and once the tree is indexed
  } child_room;
  int32_t n_children;                      // number of children
  int32_t point_count;                     // points held (> 1 after merges)
  double tmp_dist_c;                       // construction: cached distance of x[0] to tmp_dist_node_c
  const sparse_feature* tmp_dist_node_c;   // vector the cache holds; null when empty
  double parent_dist;                      // distance of x[0] to the parent's x[0];
                                           // 0 for a self child; -1 not yet linked
  int32_t id;  // the node's slot in the pool (cover_tree::slot) and its entry in a
               // search state's cache: growth order, search order once indexed
  // The children as the searches read them (child_ref below): the first of
  // n_children entries of the object's child_index; no_refs until the built
  // tree is indexed, after release_search_room, and for a leaf, whose only
  // child (itself) a search takes from the node.
  int32_t refs;

  // The node's points; x()[0] represents the node.
  sparse_feature** x() { return point_count > 1 ? x_room.many : &x_room.one; }
  sparse_feature* const* x() const { return point_count > 1 ? x_room.many : &x_room.one; }
  // Positions of those points in tree->prob.
  int32_t* ind() { return point_count > 1 ? ind_room.many : &ind_room.one; }
  const int32_t* ind() const { return point_count > 1 ? ind_room.many : &ind_room.one; }
  // The children.
  ct_node** children() { return n_children > 1 ? child_room.many : &child_room.one; }
  ct_node* const* children() const { return n_children > 1 ? child_room.many : &child_room.one; }
};
static_assert(sizeof(ct_node) == 64, "a node fills one cache line");
// ct_node::refs of a node without refs.
constexpr int32_t no_refs = -1;

// A child as a search reads it from its parent: enough to find the child's
// cache entry and dense row and to know whether it is a self child or a leaf
// before the node itself has arrived from memory. Built once a tree is
// complete; a tree is not changed after that. 16 bytes: the child's point
// and its size are read from the node when there is no row.
//
// Dense rows: when every point of the tree has its indices within 1..D for a
// small D (dense_width), each point that is some node's first point is also
// kept as a row of D values in index order, zeros where the point has no
// element, followed by its self value. The nodes whose first point it is
// share the row (a node and its self children). Rows lie in the order a
// search first meets their points, so that a search reads them in order
// instead of fetching each vector.
struct child_ref {
  ct_node* node;        // the child
  int32_t row;          // its dense row: child_rows + row * (dense_width + 1); -1 without
  uint32_t id : 30;     // node->id, for the cache of a search state
  uint32_t self : 1;    // node->parent_dist == 0: shares the parent's point
  uint32_t leaf : 1;    // is_leaf(node)
};
static_assert(sizeof(child_ref) == 16, "a search reads four refs to a cache line");
// Ids of an indexed tree fit the ref's field; a larger pool is searched
// through the children arrays.
constexpr int32_t max_indexed_nodes = 1 << 30;

// A growable array of node pointers. Room grows in steps of 10000 entries;
// removal moves the last entry into the hole, so order is not kept.
struct node_set {
  ct_node** s;        // the entries
  int32_t count;      // entries in use
  int32_t capacity;   // room in s
};

// One built tree.
struct ct_tree {
  node_set* root;        // one node: the top node of the construction
  node_set* tmp_root;    // one node: the search start, the highest node with more
                         // than one child (the top node when none has two)
  sample_set* prob;      // point table: count, y, x, k_rank, lpm_ind; vectors not owned
  svm_settings* param;   // copy of the object's param
  int32_t rt_min_lev;    // lowest level at which a leaf was placed
  int32_t rt_max_lev;    // level of the search start: highest level of a node that
                         // received a child other than its self child; -250 if none
};

// The widest dense rows (dense_width) a tree keeps: a search holds its
// query's elements up to this index in a fixed room (tree_search.h).
constexpr int max_dense_width = 64;

struct cover_tree {
  ct_tree* tree = nullptr;              // the built tree; null before add_points
  svm_settings* param = nullptr;        // kernel settings of every distance (not owned)
  bool silent = false;                  // mutes the progress lines of the tree and of what
                                        // is built from it
  double BASE = 2;                      // base of the level radii
  int32_t PEN = 0;                      // relaxation parameter
  int64_t dist_count = 0;               // distances the construction computed (cache misses
                                        // and direct ones); 64 bits, as large runs pass 2^31
  int32_t reps = 0;                     // coincident points merged into nodes
  double* pows = nullptr;               // pows[k] = BASE^(k-250), pows[0] = BASE^-251
  // The pool table: every pool node, handed out or not, in the order the
  // pool hands them out. Made when a tree is indexed; until then that order
  // is the slots' and the table is null (read it through pool_node).
  ct_node** nodes = nullptr;
  int32_t pool_size = 0;                // nodes allocated in the pool
  int32_t pool_used = 0;                // nodes handed out
  // A build stops descending once this many nodes are handed out: the
  // points below are merged into their node and budget_exceeded is set.
  // Only the model reader sets a budget, for a tree its file must describe.
  int32_t node_budget = INT32_MAX;
  bool budget_exceeded = false;
  int32_t pool_step = 20000;            // growth of the pool

  // Bookkeeping of this implementation.
  int32_t pows_count = 0;               // entries in pows (PEN + 301, more for high tops)
  void** node_blocks = nullptr;         // pool storage as allocated, one block of
                                        // block_nodes nodes each; its nodes start at
                                        // the block's first 64-byte boundary
  child_ref* child_index = nullptr;     // every node's child_refs, one block
  double* child_rows = nullptr;         // the dense rows, one block; null without
  int32_t dense_width = 0;              // D of the dense rows; 0 without
  int32_t node_block_count = 0;         // blocks in node_blocks
  int32_t block_nodes = 0;              // nodes per block: pool_step at the first growth

  // Slots. The pool's node of id k always lies in slot k: node k % block_nodes
  // of block k / block_nodes. Ids start as the order in which the pool
  // grew; the indexing moves the nodes within the slots into search order
  // (nodes[] keeps its own order).
  ct_node* slot(int32_t k) const {
    const auto raw = reinterpret_cast<std::uintptr_t>(node_blocks[k / block_nodes]);
    const std::uintptr_t first = (raw + alignof(ct_node) - 1) & ~std::uintptr_t{alignof(ct_node) - 1};
    return reinterpret_cast<ct_node*>(first) + k % block_nodes;
  }

  // The node whose id is `id` (0 <= id < pool_size).
  ct_node* node_of(int32_t id) const { return slot(id); }

  // The pool's i-th node (0 <= i < pool_size), handed out as the i-th.
  ct_node* pool_node(int32_t i) const { return nodes != nullptr ? nodes[i] : slot(i); }

  // "INIT CT": settings and the powers table for PEN (a negative PEN gives
  // base 2 and is clamped to 0 for the table); progress lines unless
  // silent. `param` may be null when a model reader sets it later.
  cover_tree(svm_settings* param, int PEN, bool silent);
  // Frees everything the object owns (see the ownership note above).
  ~cover_tree();

  cover_tree(const cover_tree&) = delete;
  cover_tree& operator=(const cover_tree&) = delete;
};

// The child_refs of node (n_children of them), or null when it has none.
inline const child_ref* refs_of(const cover_tree* ct, const ct_node* node) {
  return node->refs == no_refs ? nullptr : ct->child_index + node->refs;
}

// Gives the search start the parent distance 0 that a walk from a query
// outside the tree assigns it. No search reads it, but the stored levels
// (tree_file.h) record it: a caller that searches from outside points and
// then writes the tree calls this first, for the file to show it.
void mark_search_start_queried(cover_tree* ct);

// The largest relaxation (PEN) that the tools' -R and the model reader
// accept. The powers table holds PEN + 301 entries and grows with a high
// top (up to 7.1e7 levels above it, since BASE >= 1.00001), so an unbounded
// PEN costs 8 bytes an entry (8 GB at 10^9) and, near 10^9, overflows the
// int sizes and indices of the table. Beyond this bound
// BASE = 2^(1/(PEN+1)) * 1.00001 lies within 7e-7 of its floor 1.00001:
// larger values would change nothing but the cost. The check is the
// caller's; the constructor trusts its PEN.
constexpr int max_relaxation = 1000000;

// "ADD POINTS": builds the tree over every sample of `set` (once per object).
// Computes each sample's self value into its sentinel; the sentinel of the
// i-th sample must carry -i. Returns the tree's point table, or null when the
// set is null or empty. Prints the construction report unless silent.
sample_set* add_points(cover_tree* ct, const sample_set* set);
// The same build for a program that only queries the tree (builds no local
// problems, writes no model file): the point table takes over set's x and y
// arrays instead of copying them and has no k_rank and lpm_ind (null), 24
// bytes a point less at the build's peak. set keeps its count and vectors;
// its x and y are null after.
sample_set* add_points_for_queries(cover_tree* ct, sample_set* set);
