#pragma once
// Neighbour searches on a built (or loaded) cover tree. All of them walk the
// levels from the search start down to rt_min_lev, reading the tree and
// writing only their search state (tree_search.h): one search at a time per
// state, any number at once on one tree. None of them allocates except to
// grow the state's buffers or where a contract below returns a new array.
#include "covertree/cover_tree.h"
#include "covertree/tree_search.h"

// Sets v's self value and caches the search start's distance to v. Call it
// before nearest_node or knn_candidates for a vector whose self value is not
// set (a test point).
void prepare_query(const cover_tree& ct, tree_search& s, sparse_feature* v);

// The node nearest to v (its x[0] is the nearest point, its other points are
// coincident with it); among equal distances the first met in tree order.
// Null only when the tree is null. A tree without branching answers with its
// search start (the top node). Prints "ERROR\n" (unless silent) and returns
// the search start only for a broken tree whose levels examine no child.
ct_node* nearest_node(const cover_tree& ct, tree_search& s, const sparse_feature* v);

// The nodes among which the k nearest neighbours of v lie (k counts nodes),
// in tree order: the state's own kept set, valid until its next search. With
// k above the number of nodes at some level, every node is kept. A tree
// without branching gives its search start as a set of one. Null when there
// is no tree or its root set is empty.
node_set* knn_candidates(const cover_tree& ct, tree_search& s, const sparse_feature* v, int k);

// The distance of v to the first point of member j of the set that the last
// knn_candidates(ct, s, v, k) returned, as that search computed it; valid
// for j < set->count until the next search.
inline double candidate_distance(const tree_search& s, int j) { return s.kept_dist[j]; }

// Sorts the members of `set` by increasing distance to v in the state's
// buffers, without allocating once they have the room: afterwards
// sorted_node(s, m) is the m-th nearest, for m < min(count, set->count).
// Returns that number. Only the first `count` positions are guaranteed
// sorted. Equal distances: any order.
int sort_candidates(const cover_tree& ct, tree_search& s, const sparse_feature* v, const node_set* set,
                    int count);
inline ct_node* sorted_node(const tree_search& s, int m) {
  return s.ranked_nodes[static_cast<int>(s.neighbors[m]->pos)];
}

// The neighbors buffer with room for n entries, its first n pointing to n
// different records. Entries are set on first use, so that a search that
// never sorts leaves the buffer's pages untouched.
neighbor_entry** neighbor_records(tree_search& s, int n);

// A new array of `count` node pointers ("knn"), the first `count` members of
// `set` by increasing distance to v; entries beyond set->count are null. The
// caller frees it with free().
ct_node** sorted_nearest_nodes(const cover_tree& ct, tree_search& s, const sparse_feature* v,
                               const node_set* set, int count);

// The K nearest training points of v as a new sample_set (count, y, x; the
// caller frees x, y and the record with free()). Whole nodes are taken, so
// the set can hold more than K points; a tree with fewer points gives all
// (any K at or above its point count searches as that count).
// leave_out_self 0: v must be a point of the tree and comes first; if it is
// not found among them, " BIG ERROR %.20f\n" is printed and the program ends
// with status 1. leave_out_self 1: v itself is left out (one extra point is
// searched for and the last one dropped when v is not met).
sample_set* nearest_points(const cover_tree& ct, tree_search& s, sparse_feature* v, int K,
                           int leave_out_self);

struct scanned_leaf;

// The k a scan (leaf_scan.h) ranks for nearest_points_of_leaves.
int neighbourhood_scan_k(const cover_tree& ct, int K, int leave_out_self);

// nearest_points(ct, s, v, K, leave_out_self) from the leaves a scan ranked
// for v (found of them, with k at least neighbourhood_scan_k(ct, K,
// leave_out_self)):
// the same set, byte for byte, or null where it may differ and the search is
// to answer: where equal distances among the leaves it reads leave their
// order to the search's sort, or where v is to come first and is not met.
sample_set* nearest_points_of_leaves(const cover_tree& ct, sparse_feature* v, int K, int leave_out_self,
                                     const scanned_leaf* leaves, int found);
