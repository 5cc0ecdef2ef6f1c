// Searches walk the levels from the search start down, keeping at each level
// the children that can still hold a near neighbour: those within the best
// (or k-th best) distance plus the slack BASE^(level + PEN).
#include "covertree/queries.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "covertree/kth_smallest.h"
#include "covertree/leaf_scan.h"
#include "covertree/node_pool.h"
#include "data/alloc.h"
#include "data/kernel.h"
#include "data/read_failure.h"

namespace {

constexpr double kLargestFloat = 3.4028234663852886e38;

bool closer(const neighbor_entry* a, const neighbor_entry* b) { return a->dist < b->dist; }

// A child as the distance loops read it: from its parent's ref when the
// parent is indexed, else from the child itself.
struct child_view {
  ct_node* node;
  const double* row;  // its dense row; null without
  int32_t id;
  bool self;
  bool leaf;
};

inline child_view view_of_ref(const cover_tree& ct, const child_ref& r) {
  const double* row = r.row >= 0 && ct.child_rows != nullptr
                          ? ct.child_rows + static_cast<long>(r.row) * (ct.dense_width + 1)
                          : nullptr;
  return child_view{r.node, row, static_cast<int32_t>(r.id), r.self != 0, r.leaf != 0};
}

inline child_view view_of_child(ct_node* child) {
  return child_view{child, nullptr, child->id, child->parent_dist == 0, is_leaf(child)};
}

// Readies the dense form of v for a search: its elements of index <= D,
// which must be finite and strictly ascending for the rows to give exactly
// the sparse walk's sum; otherwise the search takes the vectors.
void load_dense_query(const cover_tree& ct, tree_search& s, const sparse_feature* v) {
  s.q_dense = false;
  const int width = ct.dense_width;
  const int kernel = ct.param != nullptr ? ct.param->kernel_type : -1;
  if (width == 0 || (kernel != LINEAR && kernel != RBF && kernel != POLY)) return;
  int n = 0;
  for (int last = 0; v->index > 0; last = v->index, ++v) {
    if (v->index <= last) return;
    if (v->index > width) continue;
    if (!std::isfinite(v->value)) return;
    s.q_index[n] = v->index - 1;
    s.q_value[n] = v->value;
    ++n;
  }
  s.q_count = n;
  s.q_self = v->value;
  s.q_dense = true;
}

// tree_distance(v, x) from x's dense row: the same products added in the same
// order (the zeros of absent elements add nothing to a sum of finite
// products), then the same formula.
inline double row_distance(const tree_search& q, const double* row, int width, const svm_settings& s) {
  double dot = 0;
  for (int k = 0; k < q.q_count; ++k) dot += q.q_value[k] * row[q.q_index[k]];
  const double kernel = s.kernel_type == POLY ? int_power(s.gamma * dot + s.coef0, s.degree) : dot;
  const double t = q.q_self + row[width] - 2 * kernel;
  return t > 0 ? std::sqrt(t) : 0;
}

// The distance itself, from the dense row when the search uses the rows.
inline double computed_distance(const cover_tree& ct, const tree_search& s, const child_view& c,
                                const sparse_feature* v) {
  return s.q_dense && c.row != nullptr ? row_distance(s, c.row, ct.dense_width, *ct.param)
                                       : tree_distance(v, c.node->x()[0], *ct.param);
}

// search_distance for the child, through the state's cache entry for it.
inline double child_distance(const cover_tree& ct, tree_search& s, const child_view& c,
                             const sparse_feature* v) {
  cached_distance& entry = cache_entry(s, c.id, v);
  if (entry.vec == v) return entry.dist;
  const double d = computed_distance(ct, s, c, v);
  ++s.dist_count;
  entry = cached_distance{v, d};
  return d;
}

// How far ahead the distance loops fetch, in parents of the level's set: a
// parent node (for its refs), then its refs, then its children's cache
// entries and rows, then the points of children without a row. Children of
// one parent lie side by side in the index, and the parents of a set in
// increasing addresses.
constexpr int kNodeAhead = 8;
constexpr int kRefsAhead = 5;
constexpr int kChildrenAhead = 3;
constexpr int kPointsAhead = 1;

// A node is one cache line (ct_node): one fetch brings its counts, refs
// and first point.
inline void fetch_node(const ct_node* node) { __builtin_prefetch(node); }

inline void fetch_refs(const cover_tree& ct, const ct_node* node) {
  const char* refs = reinterpret_cast<const char*>(refs_of(&ct, node));
  if (refs == nullptr) return;
  const int bytes = node->n_children * static_cast<int>(sizeof(child_ref));
  for (int b = 0; b < bytes; b += 64) __builtin_prefetch(refs + b);
  __builtin_prefetch(refs + bytes - 1);
}

inline void fetch_child(const cover_tree& ct, const tree_search& s, const child_ref& r, bool dense) {
  prefetch_cache_entry(s, r.id);
  // The node's line holds its first point (for fetch_points); a self
  // child's distance is the parent's.
  if (!r.self && !dense) fetch_node(r.node);
  if (r.self) return;
  if (dense) {
    const char* row = reinterpret_cast<const char*>(ct.child_rows + static_cast<long>(r.row) * (ct.dense_width + 1));
    const int bytes = (ct.dense_width + 1) * static_cast<int>(sizeof(double));
    for (int b = 0; b < bytes; b += 64) __builtin_prefetch(row + b);
    __builtin_prefetch(row + bytes - 1);
  }
}

// The points of a search without rows (an indexed tree with rows has one
// for every node), found through the nodes fetched above.
inline void fetch_points(const cover_tree& ct, const tree_search& s, const ct_node* node) {
  const child_ref* refs = refs_of(&ct, node);
  if (refs == nullptr || s.q_dense) return;
  for (int c = 0; c < node->n_children; ++c) {
    const child_ref& r = refs[c];
    if (r.self) continue;
    const char* x = reinterpret_cast<const char*>(r.node->x()[0]);
    __builtin_prefetch(x);
    __builtin_prefetch(x + 64);
  }
}

inline void fetch_children(const cover_tree& ct, const tree_search& s, const ct_node* node) {
  const child_ref* refs = refs_of(&ct, node);
  if (refs == nullptr) return;
  const bool dense = s.q_dense;
  for (int c = 0; c < node->n_children; ++c) fetch_child(ct, s, refs[c], dense);
}

// Calls visit(parent, child, j) for every child of every node of C, in
// order, j counting them from 0, and returns their number; `examined` and
// kept_dist have room for entry j when it is visited. Children are read from
// the refs in place. Growing the buffers may move kept->s, which C may be:
// C's entries are read through it each time.
template <class Visit>
inline int for_each_child(const cover_tree& ct, tree_search& s, const node_set* C, Visit&& visit) {
  const int count = C->count;
  for (int j = 0; j < count && j < kNodeAhead; ++j) fetch_node(C->s[j]);
  for (int j = 0; j < count && j < kRefsAhead; ++j) fetch_refs(ct, C->s[j]);
  for (int j = 0; j < count && j < kChildrenAhead; ++j) fetch_children(ct, s, C->s[j]);
  int n = 0;
  for (int j = 0; j < count; ++j) {
    if (j + kNodeAhead < count) fetch_node(C->s[j + kNodeAhead]);
    if (j + kRefsAhead < count) fetch_refs(ct, C->s[j + kRefsAhead]);
    if (j + kChildrenAhead < count) fetch_children(ct, s, C->s[j + kChildrenAhead]);
    if (j + kPointsAhead < count) fetch_points(ct, s, C->s[j + kPointsAhead]);
    ct_node* parent = C->s[j];
    const int m = parent->n_children;
    // Every node is the child of one parent: the count stays within the pool.
    if (n + m > s.capacity) s.reserve(n + m);
    if (parent->refs != no_refs) {
      const child_ref* refs = ct.child_index + parent->refs;
      for (int c = 0; c < m; ++c) visit(parent, view_of_ref(ct, refs[c]), n++);
    } else {
      for (int c = 0; c < m; ++c) visit(parent, view_of_child(parent->children()[c]), n++);
    }
  }
  return n;
}

// A self child stands for the same point as its parent: it inherits the
// parent's cached distance instead of computing it again.
inline void inherit_cache(tree_search& s, const ct_node* parent, int32_t child_id) {
  const cached_distance parent_entry = current_entry(s, parent->id);
  current_entry(s, child_id) = parent_entry;
}

// kept = the entries of `examined` whose distance is <= bound, in their
// order; kept_dist is compacted alongside, so that kept_dist[j] stays the
// distance of kept[j].
void keep_within(tree_search& s, double bound) {
  const node_set* examined = s.examined;
  node_set* kept = s.kept;
  double* dist = s.kept_dist;
  // Written unconditionally and kept by advancing: m <= j, so nothing
  // unread is overwritten, and the loop has no branch to mispredict.
  int m = 0;
  for (int j = 0; j < examined->count; ++j) {
    const double d = dist[j];
    kept->s[m] = examined->s[j];
    dist[m] = d;
    m += d <= bound;
  }
  kept->count = m;
}

bool has_search_start(const ct_tree* tree) {
  return tree->tmp_root != nullptr && tree->tmp_root->count > 0;
}

}  // namespace

void prepare_query(const cover_tree& ct, tree_search& s, sparse_feature* v) {
  compute_self_value(v, *ct.param);
  if (ct.tree == nullptr || !has_search_start(ct.tree)) return;
  search_distance(ct, s, ct.tree->tmp_root->s[0], v);
}

ct_node* nearest_node(const cover_tree& ct, tree_search& s, const sparse_feature* v) {
  const ct_tree* tree = ct.tree;
  if (tree == nullptr) return nullptr;
  if (!has_search_start(tree)) {
    if (!ct.silent) std::printf("ERROR\n");
    return tree->root != nullptr && tree->root->count > 0 ? tree->root->s[0] : nullptr;
  }
  ct_node* start = tree->tmp_root->s[0];
  // Without any branching every point is coincident with the top node's.
  if (tree->rt_max_lev < tree->rt_min_lev) return start;

  load_dense_query(ct, s, v);
  const node_set* C = tree->tmp_root;
  ct_node* result = nullptr;
  double bound = 0;
  for (int level = tree->rt_max_lev; level >= tree->rt_min_lev; --level) {
    if (C->count == 1 && is_leaf(C->s[0])) {
      result = C->s[0];
      break;
    }
    double best = kLargestFloat;
    int kept = 0;
    for_each_child(ct, s, C, [&](const ct_node* parent, const child_view& c, int) {
      if (c.self) inherit_cache(s, parent, c.id);
      const double d = child_distance(ct, s, c, v);
      if (d < best) {
        best = d;
        result = c.node;
      } else if (c.leaf) {
        return;  // a leaf that is not the best holds no nearer point
      }
      s.examined->s[kept] = c.node;
      s.kept_dist[kept] = d;
      ++kept;
    });
    s.examined->count = kept;
    if (kept > 0) bound = best + ct.pows[ct.PEN + level + 250];
    keep_within(s, bound);
    C = s.kept;
  }
  if (result != nullptr) return result;
  if (!ct.silent) std::printf("ERROR\n");
  return start;
}

node_set* knn_candidates(const cover_tree& ct, tree_search& s, const sparse_feature* v, int k) {
  const ct_tree* tree = ct.tree;
  if (tree == nullptr || tree->root == nullptr || tree->root->count == 0) return nullptr;
  if (!has_search_start(tree)) {
    s.kept->count = 0;
    return s.kept;
  }
  if (tree->rt_max_lev < tree->rt_min_lev) {
    // No branching: the top node holds every point.
    s.reserve(1);
    s.kept->s[0] = tree->tmp_root->s[0];
    s.kept->count = 1;
    s.kept_dist[0] = search_distance(ct, s, s.kept->s[0], v);  // cached by prepare_query
    return s.kept;
  }
  if (k < 1) k = 1;

  load_dense_query(ct, s, v);
  const node_set* C = tree->tmp_root;
  for (int level = tree->rt_max_lev; level >= tree->rt_min_lev; --level) {
    const int n = for_each_child(ct, s, C, [&](const ct_node* parent, const child_view& c, int j) {
      s.examined->s[j] = c.node;
      if (c.self) inherit_cache(s, parent, c.id);
      s.kept_dist[j] = child_distance(ct, s, c, v);
    });
    node_set* examined = s.examined;
    examined->count = n;
    if (k > n) {
      std::copy(examined->s, examined->s + n, s.kept->s);
      s.kept->count = n;
    } else {
      // Only the k-th smallest value is needed: selected apart, so that
      // kept_dist keeps the examined order.
      const double kth = kth_smallest(s.kept_dist, n, k, s.reserve_select(n));
      keep_within(s, kth + ct.pows[ct.PEN + level + 250]);
    }
    C = s.kept;
  }
  return s.kept;
}

neighbor_entry** neighbor_records(tree_search& s, int n) {
  // Which record an entry points to never matters (every use writes all of
  // the first n records before sorting them), only that the first n point to
  // n different ones: a sort permutes the first entries among themselves,
  // and entries no sort has reached yet are set as they are first needed.
  s.reserve(n);
  for (int i = s.neighbors_ready; i < n; ++i) s.neighbors[i] = &s.neighbor_store[i];
  if (n > s.neighbors_ready) s.neighbors_ready = n;
  return s.neighbors;
}

int sort_candidates(const cover_tree& ct, tree_search& s, const sparse_feature* v, const node_set* set,
                    int count) {
  const int n = set->count;
  neighbor_entry** records = neighbor_records(s, n);
  for (int i = 0; i < n; ++i) {
    ct_node* member = set->s[i];
    records[i]->dist = search_distance(ct, s, member, v);
    records[i]->pos = i;
    s.ranked_nodes[i] = member;
  }
  const int m = std::max(0, std::min(count, n));
  if (m == n)
    std::sort(records, records + n, closer);
  else
    std::partial_sort(records, records + m, records + n, closer);
  return m;
}

ct_node** sorted_nearest_nodes(const cover_tree& ct, tree_search& s, const sparse_feature* v,
                               const node_set* set, int count) {
  ct_node** result = alloc_array<ct_node*>(count > 0 ? count : 0, "knn");
  const int m = sort_candidates(ct, s, v, set, count);
  for (int j = 0; j < count; ++j) result[j] = j < m ? sorted_node(s, j) : nullptr;
  return result;
}

namespace {

// The neighbourhood of nearest_points from a ranking of nodes: node_at(j)
// the j-th nearest of `ranked`. Null when v is to come first (leave_out_self
// 0) and none of the taken points is v; *first_taken is then set to
// the first taken point.
template <class NodeAt>
sample_set* gather_points(const cover_tree& ct, sparse_feature* v, int wanted, int leave_out_self,
                          int ranked, NodeAt node_at, const sparse_feature** first_taken) {
  int sum = 0, used = 0;
  while (used < ranked && sum < wanted) sum += node_at(used++)->point_count;
  bool self_in_first = false;
  if (used > 0) {
    const ct_node* first = node_at(0);
    for (int j = 0; j < first->point_count; ++j)
      if (first->x()[j] == v) self_in_first = true;
  }
  int size = sum;
  // Leaving out one point: v itself, or else the last one counted; a tree
  // too small for the request gives all its points.
  if (leave_out_self && sum > 0 && (sum >= wanted || self_in_first)) size = sum - 1;

  const double* labels = ct.tree != nullptr ? ct.tree->prob->y : nullptr;
  auto* result = alloc_array<sample_set>(1, "p");
  *result = sample_set{};
  result->count = size;
  result->x = alloc_array<sparse_feature*>(size, "p->x");
  result->y = alloc_array<double>(size, "p->y");
  int taken = 0;
  for (int j = 0; j < used && taken < size; ++j) {
    const ct_node* node = node_at(j);
    for (int t = 0; t < node->point_count && taken < size; ++t) {
      if (leave_out_self && j == 0 && node->x()[t] == v) continue;
      result->x[taken] = node->x()[t];
      result->y[taken] = labels[node->ind()[t]];
      ++taken;
    }
  }

  if (!leave_out_self && size > 0 && result->x[0] != v) {
    int found = -1;
    for (int t = 1; t < size && found < 0; ++t)
      if (result->x[t] == v) found = t;
    if (found < 0) {
      *first_taken = result->x[0];
      std::free(result->x);
      std::free(result->y);
      std::free(result);
      return nullptr;
    }
    std::swap(result->x[0], result->x[found]);
    std::swap(result->y[0], result->y[found]);
  }
  return result;
}

// K as nearest_points searches for it: a K at or above the tree's point
// count asks for every point (and keeps K + 1 within the int range); one
// more with v left out.
int wanted_points(const cover_tree& ct, int K, int leave_out_self) {
  if (ct.tree != nullptr && K > ct.tree->prob->count) K = ct.tree->prob->count;
  return leave_out_self ? K + 1 : K;
}

}  // namespace

sample_set* nearest_points(const cover_tree& ct, tree_search& s, sparse_feature* v, int K,
                           int leave_out_self) {
  prepare_query(ct, s, v);
  const int wanted = wanted_points(ct, K, leave_out_self);
  const node_set* set = knn_candidates(ct, s, v, wanted);
  const int m = set != nullptr ? sort_candidates(ct, s, v, set, wanted) : 0;
  const sparse_feature* first = nullptr;
  sample_set* result =
      gather_points(ct, v, wanted, leave_out_self, m, [&](int j) { return sorted_node(s, j); }, &first);
  if (result == nullptr) {
    const double d = tree_distance(first, v, *ct.param);
    ++s.dist_count;
    fail_run(true, " BIG ERROR %.20f\n", d);
  }
  return result;
}

int neighbourhood_scan_k(const cover_tree& ct, int K, int leave_out_self) {
  return wanted_points(ct, K, leave_out_self) + 1;
}

sample_set* nearest_points_of_leaves(const cover_tree& ct, sparse_feature* v, int K, int leave_out_self,
                                     const scanned_leaf* leaves, int found) {
  const int wanted = wanted_points(ct, K, leave_out_self);
  // The search sorts its candidates by distance alone, in no stated order
  // among equal ones: the ranking is its only where every node it reads,
  // and the next one, lie at distinct distances. It reads nodes until they
  // hold `wanted` points; fewer than wanted + 1 leaves are all the tree's.
  const int ranked = std::min(found, wanted);
  int sum = 0, used = 0;
  while (used < ranked && sum < wanted) sum += leaves[used++].node->point_count;
  const int decided = std::min(found, used + 1);
  for (int j = 1; j < decided; ++j)
    if (!(leaves[j - 1].dist < leaves[j].dist)) return nullptr;
  const sparse_feature* first = nullptr;
  return gather_points(ct, v, wanted, leave_out_self, ranked, [&](int j) { return leaves[j].node; }, &first);
}
