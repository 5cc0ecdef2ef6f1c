#pragma once
// Nodes, node sets and the cached node distance. The construction and the
// model-file reader build trees from these pieces.
#include "covertree/cover_tree.h"
#include "data/kernel.h"

// --- node sets -------------------------------------------------------------

// A new empty set with room for 10000 entries (labels: record, array).
node_set* new_node_set(const char* record_label = "o", const char* array_label = "o->s");
// A new empty set with room for `capacity` entries (at least 1).
node_set* new_node_set_sized(int capacity, const char* record_label, const char* array_label);
// Frees the array and the record; null is accepted.
void free_node_set(node_set* set);
// Appends; a full set grows by 10000 entries ("s->s").
inline void node_set_append(node_set* set, ct_node* node);
// Removes entry i by moving the last entry into its slot. A set emptied
// this way gives its room back in steps of 10000 entries, so that the sets a
// deep recursion keeps open do not each hold room for every point.
inline void node_set_remove(node_set* set, int i);

// --- nodes ----------------------------------------------------------------

inline bool is_leaf(const ct_node* node) {
  return node->n_children == 1 && node->child_room.one == node;
}

// Whether node's children are the room inside the node (n_children <= 1).
bool has_child_slot(const ct_node* node);
// Frees node's children array unless it is the room inside the node; the
// node is left with no children.
void free_children(ct_node* node);
// Frees node's point arrays unless its point is the room inside the node;
// the node is left with one (unset) point.
void free_points(ct_node* node);

// The next node of the pool, grown by pool_step nodes when used up: room for
// one point, point_count 1, no children, empty cache, parent_dist -1.
ct_node* take_pool_node(cover_tree* ct);

// A leaf holding (v, id): children array of room 1 holding the node itself.
ct_node* new_leaf(cover_tree* ct, sparse_feature* v, int id);

// A copy of src's points whose only child is itself (children room 1);
// parent_dist is left for the parent to set.
ct_node* copy_node(cover_tree* ct, const ct_node* src);

// Adds the coincident point (v, id) to node; counts it in reps.
void merge_point(cover_tree* ct, ct_node* node, sparse_feature* v, int id);

// Gives node room for exactly n points and sets point_count = n (the caller
// fills x() and ind()). For the model reader.
void node_reserve_points(ct_node* node, int n);

// Gives node exactly n child slots, all null, n_children = n; n <= 0 makes
// it a leaf instead. For the model reader.
void node_reserve_children(ct_node* node, int n);

// Appends child to node's children ("f->children"): a room of 1 grows to
// 3, then 6, then by 10 entries whenever n_children is a multiple of 10.
void add_child(ct_node* node, ct_node* child);

// tree_distance(v, node->x()[0]) through the node's one-entry construction
// cache; every miss counts in ct->dist_count. For the builders of a tree.
inline double node_distance(cover_tree* ct, ct_node* node, const sparse_feature* v) {
  if (node->tmp_dist_node_c == v) return node->tmp_dist_c;
  double d = tree_distance(v, node->x()[0], *ct->param);
  ++ct->dist_count;
  node->tmp_dist_c = d;
  node->tmp_dist_node_c = v;
  return d;
}

// The dense row of x: `width` values in index order (0 where x has no
// element; every index of x at most width) and x's self value after them.
void fill_row(const sparse_feature* x, int width, double* row);

// Indexes the children of every node in use for the searches (child_ref in
// cover_tree.h), replacing an earlier index. Called once a tree is complete.
// With move_nodes the nodes are first moved into search order (their pool
// order and ids stay); a tree read level by level is in that order already.
void index_children(cover_tree* ct, bool move_nodes = true);

// --- object-wide tables ----------------------------------------------------

// BASE and pows for PEN (PEN <= 0: base 2; the table is built for
// max(PEN, 0)). Replaces an earlier table. Sets ct->PEN.
void compute_powers(cover_tree* ct, int PEN);

// Recomputes pows for the current BASE with at least `entries` entries, so
// that levels above 50 have their radii too.
void fill_powers(cover_tree* ct, int entries);

// Levels. Construction reads pows[i + 249] and pows[i + 250] at level i,
// queries pows[PEN + i + 250] for i from rt_max_lev down to rt_min_lev.

// The highest level a tree built here can reach: a top climbs only until its
// radius covers the farthest (finite) distance, and past the level where
// BASE^level overflows every radius does.
int highest_level(const cover_tree* ct);

// Whether a tree with these bounds can be searched with this object's table:
// true when nothing is searched (rt_max_lev < rt_min_lev), otherwise when
// rt_min_lev >= -250 - PEN (no index below the table) and rt_max_lev <=
// highest_level. For checking the levels a model file announces.
bool levels_fit(const cover_tree* ct, int rt_min_lev, int rt_max_lev);

// Grows pows so that every level up to `top` has its radius and its query
// slack BASE^(top + PEN). Never shrinks the table.
void reserve_levels(cover_tree* ct, int top);

// Gives back the room of the searches once none is due any more: the index
// with its rows (the search states' buffers are their owners' to free). A later search still gives
// the same answers, through the children arrays. Not while a search runs.
void release_search_room(cover_tree* ct);

// Builds the tree over the leaf `first` and the leaves in `near` (emptied;
// the caller frees it), as add_points does: top level 50, raised when some
// point lies beyond reach of the first point; sets tree->root, tree->tmp_root
// (the highest node with more than one child, the top node when none has
// two), rt_min_lev and rt_max_lev. Requires ct->tree with root and tmp_root
// sets of room >= 1 and ct->param. Returns the top node. A distance that is
// not finite (values too large for their squares) ends the program with
// status 1 after "cover tree: a distance is not a finite number (point %d)".
ct_node* build_from_leaves(cover_tree* ct, ct_node* first, node_set* near);
// The same build, returning null with that message in `failure` instead.
// Either build runs a split of at least set_parallel_split_members members
// (below) on every thread of ordered_tasks.h, distances and placement, and
// places the members exactly where one thread does: the tree, its caches
// and the distance count are the one-thread build's.
struct read_failure;
ct_node* build_from_leaves(cover_tree* ct, ct_node* first, node_set* near, read_failure* failure);

// Members from which a split is worth the threads: below about this many,
// waking them costs more than the split's work (on a machine whose cores
// are all busy, far more). Tests lower it (members <= 0 restores the
// default) so that small builds split on every thread, and may set the
// threads a split takes (threads <= 0: the loop threads of ordered_tasks.h;
// a build inside a task or on a one-thread run stays on one thread).
constexpr int default_parallel_split_members = 1 << 17;
void set_parallel_split_members(int members, int threads = 0);

// --- inline definitions ----------------------------------------------------

void grow_node_set(node_set* set);
void shrink_node_set(node_set* set);

inline void node_set_remove(node_set* set, int i) {
  set->s[i] = set->s[--set->count];
  if (set->count % 10000 == 0 && set->count > 0 && set->capacity > set->count) shrink_node_set(set);
}

inline void node_set_append(node_set* set, ct_node* node) {
  if (set->count == set->capacity) grow_node_set(set);
  set->s[set->count++] = node;
}
