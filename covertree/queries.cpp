// Searches walk the levels from the search start down, keeping at each level
// the children that can still hold a near neighbour: those within the best
// (or k-th best) distance plus the slack BASE^(level + PEN).
#include "covertree/queries.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "covertree/kth_smallest.h"
#include "covertree/node_pool.h"
#include "data/alloc.h"
#include "data/kernel.h"
#include "data/read_failure.h"

namespace {

constexpr double kLargestFloat = 3.4028234663852886e38;

bool closer(const neighbor_entry* a, const neighbor_entry* b) { return a->dist < b->dist; }

// The buffers are sized to the number of points, which bounds the nodes of a
// level in any tree built here; a malformed loaded tree may need more. The
// kept set being walked lives in Qim1, so growth keeps every entry.
void grow_query_buffers(cover_tree* ct, int n) {
  int grown = ct->query_capacity < 1 ? 1 : ct->query_capacity;
  while (grown < n) grown *= 2;
  ct->Q->s = realloc_array(ct->Q->s, grown, "Q->s");
  ct->Q->capacity = grown;
  ct->Qim1->s = realloc_array(ct->Qim1->s, grown, "Qim1->s");
  ct->Qim1->capacity = grown;
  ct->q_dist = realloc_array(ct->q_dist, grown, "Q->s");
  ct->nodes2 = realloc_array(ct->nodes2, grown, "nodes2");
  ct->neighbors = realloc_array(ct->neighbors, grown, "neighbors");
  ct->neighbor_store = realloc_array(ct->neighbor_store, grown, "neighbors[i]");
  ct->neighbors_ready = 0;  // the records may have moved
  ct->query_capacity = grown;
}

// The selection buffer of knn_candidates, grown to at least n entries.
double* reserve_select(cover_tree* ct, int n) {
  ct_query_scratch& q = ct->scratch;
  if (n > q.select_capacity) {
    q.select = realloc_array(q.select, n, "select");
    q.select_capacity = n;
  }
  return q.select;
}

inline void ensure_query_capacity(cover_tree* ct, int n) {
  if (n > ct->query_capacity) grow_query_buffers(ct, n);
}

// A child as the distance loops read it: from its parent's ref when the
// parent is indexed, else from the child itself.
struct child_view {
  ct_node* node;
  const double* row;  // its dense row; null without
  int32_t id;
  bool self;
  bool leaf;
};

inline child_view view_of_ref(const cover_tree* ct, const child_ref& r) {
  const double* row = r.row >= 0 && ct->child_rows != nullptr
                          ? ct->child_rows + static_cast<long>(r.row) * (ct->dense_width + 1)
                          : nullptr;
  return child_view{r.node, row, static_cast<int32_t>(r.id), r.self != 0, r.leaf != 0};
}

inline child_view view_of_child(ct_node* child) {
  return child_view{child, nullptr, child->id, child->parent_dist == 0, is_leaf(child)};
}

// Readies the dense form of v for a search: its elements of index <= D,
// which must be finite and strictly ascending for the rows to give exactly
// the sparse walk's sum; otherwise the search takes the vectors.
void load_dense_query(cover_tree* ct, const sparse_feature* v) {
  ct_query_scratch& q = ct->scratch;
  q.q_dense = false;
  const int width = ct->dense_width;
  const int kernel = ct->param != nullptr ? ct->param->kernel_type : -1;
  if (width == 0 || (kernel != LINEAR && kernel != RBF && kernel != POLY)) return;
  int n = 0;
  for (int last = 0; v->index > 0; last = v->index, ++v) {
    if (v->index <= last) return;
    if (v->index > width) continue;
    if (!std::isfinite(v->value)) return;
    q.q_index[n] = v->index - 1;
    q.q_value[n] = v->value;
    ++n;
  }
  q.q_count = n;
  q.q_self = v->value;
  q.q_dense = true;
}

// tree_distance(v, x) from x's dense row: the same products added in the same
// order (the zeros of absent elements add nothing to a sum of finite
// products), then the same formula.
inline double row_distance(const ct_query_scratch& q, const double* row, int width, const svm_settings& s) {
  double dot = 0;
  for (int k = 0; k < q.q_count; ++k) dot += q.q_value[k] * row[q.q_index[k]];
  const double kernel = s.kernel_type == POLY ? int_power(s.gamma * dot + s.coef0, s.degree) : dot;
  const double t = q.q_self + row[width] - 2 * kernel;
  return t > 0 ? std::sqrt(t) : 0;
}

// The distance itself, from the dense row when the search uses the rows.
inline double computed_distance(const cover_tree* ct, const child_view& c, const sparse_feature* v) {
  const ct_query_scratch& q = ct->scratch;
  return q.q_dense && c.row != nullptr ? row_distance(q, c.row, ct->dense_width, *ct->param)
                                       : tree_distance(v, c.node->x()[0], *ct->param);
}

// node_distance for the child, through the node's cache (a query view's
// cache entry for it in a view).
inline double child_distance(cover_tree* ct, const child_view& c, const sparse_feature* v) {
  if (ct->cache_vec != nullptr) {
    if (ct->cache_vec[c.id] == v) return ct->cache_dist[c.id];
    const double d = computed_distance(ct, c, v);
    ++ct->dist_count;
    ct->cache_dist[c.id] = d;
    ct->cache_vec[c.id] = v;
    return d;
  }
  ct_node* node = c.node;
  if (node->tmp_dist_node_c == v) return node->tmp_dist_c;
  const double d = computed_distance(ct, c, v);
  ++ct->dist_count;
  node->tmp_dist_c = d;
  node->tmp_dist_node_c = v;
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

// A node is one cache line (ct_node): one fetch brings its counts, refs,
// cache and first point.
inline void fetch_node(const ct_node* node) { __builtin_prefetch(node); }

inline void fetch_refs(const cover_tree* ct, const ct_node* node) {
  const char* refs = reinterpret_cast<const char*>(refs_of(ct, node));
  if (refs == nullptr) return;
  const int bytes = node->n_children * static_cast<int>(sizeof(child_ref));
  for (int b = 0; b < bytes; b += 64) __builtin_prefetch(refs + b);
  __builtin_prefetch(refs + bytes - 1);
}

inline void fetch_child(const cover_tree* ct, const child_ref& r, bool dense) {
  const bool view = ct->cache_vec != nullptr;
  if (view) {
    __builtin_prefetch(ct->cache_vec + r.id);
    __builtin_prefetch(ct->cache_dist + r.id);
  }
  // The node's line holds its cache (outside a view) and its first point
  // (for fetch_points); a self child's distance is the parent's.
  if (!view || (!r.self && !dense)) fetch_node(r.node);
  if (r.self) return;
  if (dense) {
    const char* row = reinterpret_cast<const char*>(ct->child_rows + static_cast<long>(r.row) * (ct->dense_width + 1));
    const int bytes = (ct->dense_width + 1) * static_cast<int>(sizeof(double));
    for (int b = 0; b < bytes; b += 64) __builtin_prefetch(row + b);
    __builtin_prefetch(row + bytes - 1);
  }
}

// The points of a search without rows (an indexed tree with rows has one
// for every node), found through the nodes fetched above.
inline void fetch_points(const cover_tree* ct, const ct_node* node) {
  const child_ref* refs = refs_of(ct, node);
  if (refs == nullptr || ct->scratch.q_dense) return;
  for (int c = 0; c < node->n_children; ++c) {
    const child_ref& r = refs[c];
    if (r.self) continue;
    const char* x = reinterpret_cast<const char*>(r.node->x()[0]);
    __builtin_prefetch(x);
    __builtin_prefetch(x + 64);
  }
}

inline void fetch_children(const cover_tree* ct, const ct_node* node) {
  const child_ref* refs = refs_of(ct, node);
  if (refs == nullptr) return;
  const bool dense = ct->scratch.q_dense;
  for (int c = 0; c < node->n_children; ++c) fetch_child(ct, refs[c], dense);
}

// Calls visit(parent, child, j) for every child of every node of C, in
// order, j counting them from 0, and returns their number; Q and q_dist have
// room for entry j when it is visited. Children are read from the refs in
// place. Growing the buffers may move Qim1->s, which C may be: C's entries
// are read through it each time.
template <class Visit>
inline int for_each_child(cover_tree* ct, const node_set* C, Visit&& visit) {
  const int count = C->count;
  for (int j = 0; j < count && j < kNodeAhead; ++j) fetch_node(C->s[j]);
  for (int j = 0; j < count && j < kRefsAhead; ++j) fetch_refs(ct, C->s[j]);
  for (int j = 0; j < count && j < kChildrenAhead; ++j) fetch_children(ct, C->s[j]);
  int n = 0;
  for (int j = 0; j < count; ++j) {
    if (j + kNodeAhead < count) fetch_node(C->s[j + kNodeAhead]);
    if (j + kRefsAhead < count) fetch_refs(ct, C->s[j + kRefsAhead]);
    if (j + kChildrenAhead < count) fetch_children(ct, C->s[j + kChildrenAhead]);
    if (j + kPointsAhead < count) fetch_points(ct, C->s[j + kPointsAhead]);
    ct_node* parent = C->s[j];
    const int m = parent->n_children;
    // Every node is the child of one parent: the count stays within the pool.
    if (n + m > ct->query_capacity) grow_query_buffers(ct, n + m);
    if (parent->refs != no_refs) {
      const child_ref* refs = ct->child_index + parent->refs;
      for (int c = 0; c < m; ++c) visit(parent, view_of_ref(ct, refs[c]), n++);
    } else {
      for (int c = 0; c < m; ++c) visit(parent, view_of_child(parent->children()[c]), n++);
    }
  }
  return n;
}

// A self child stands for the same point as its parent: it inherits the
// parent's cached distance instead of computing it again.
inline void inherit_cache(cover_tree* ct, const ct_node* parent, ct_node* child, int32_t child_id) {
  if (ct->cache_vec != nullptr) {
    ct->cache_dist[child_id] = ct->cache_dist[parent->id];
    ct->cache_vec[child_id] = ct->cache_vec[parent->id];
    return;
  }
  child->tmp_dist_c = parent->tmp_dist_c;
  child->tmp_dist_node_c = parent->tmp_dist_node_c;
}

// Qim1 = the entries of Q whose distance is <= bound, in Q's order; q_dist
// is compacted alongside, so that q_dist[j] stays the distance of Qim1[j].
void keep_within(cover_tree* ct, double bound) {
  const node_set* Q = ct->Q;
  node_set* kept = ct->Qim1;
  double* q_dist = ct->q_dist;
  // Written unconditionally and kept by advancing: m <= j, so nothing
  // unread is overwritten, and the loop has no branch to mispredict.
  int m = 0;
  for (int j = 0; j < Q->count; ++j) {
    const double d = q_dist[j];
    kept->s[m] = Q->s[j];
    q_dist[m] = d;
    m += d <= bound;
  }
  kept->count = m;
}

bool has_search_start(const ct_tree* tree) {
  return tree->tmp_root != nullptr && tree->tmp_root->count > 0;
}

}  // namespace

void prepare_query(cover_tree* ct, sparse_feature* v) {
  compute_self_value(v, *ct->param);
  if (ct->tree == nullptr || !has_search_start(ct->tree)) return;
  ct_node* start = ct->tree->tmp_root->s[0];
  node_distance(ct, start, v);
  // Written once; query views on other threads only read it.
  if (start->parent_dist != 0) start->parent_dist = 0;
}

ct_node* nearest_node(cover_tree* ct, const sparse_feature* v, const ct_tree* tree) {
  if (tree == nullptr) return nullptr;
  if (!has_search_start(tree)) {
    if (!ct->silent) std::printf("ERROR\n");
    return tree->root != nullptr && tree->root->count > 0 ? tree->root->s[0] : nullptr;
  }
  ct_node* start = tree->tmp_root->s[0];
  // Without any branching every point is coincident with the top node's.
  if (tree->rt_max_lev < tree->rt_min_lev) return start;

  load_dense_query(ct, v);
  node_set* C = tree->tmp_root;
  ct_node* result = nullptr;
  double bound = 0;
  for (int level = tree->rt_max_lev; level >= tree->rt_min_lev; --level) {
    if (C->count == 1 && is_leaf(C->s[0])) {
      result = C->s[0];
      break;
    }
    double best = kLargestFloat;
    int kept = 0;
    for_each_child(ct, C, [&](const ct_node* parent, const child_view& c, int) {
      if (c.self) inherit_cache(ct, parent, c.node, c.id);
      const double d = child_distance(ct, c, v);
      if (d < best) {
        best = d;
        result = c.node;
      } else if (c.leaf) {
        return;  // a leaf that is not the best holds no nearer point
      }
      ct->Q->s[kept] = c.node;
      ct->q_dist[kept] = d;
      ++kept;
    });
    node_set* Q = ct->Q;
    Q->count = kept;
    if (kept > 0) bound = best + ct->pows[ct->PEN + level + 250];
    keep_within(ct, bound);
    C = ct->Qim1;
  }
  if (result != nullptr) return result;
  if (!ct->silent) std::printf("ERROR\n");
  return start;
}

node_set* knn_candidates(cover_tree* ct, const sparse_feature* v, int k) {
  ct_tree* tree = ct->tree;
  if (tree == nullptr || tree->root == nullptr || tree->root->count == 0) return nullptr;
  node_set* kept = ct->Qim1;
  if (!has_search_start(tree)) {
    kept->count = 0;
    return kept;
  }
  if (tree->rt_max_lev < tree->rt_min_lev) {
    // No branching: the top node holds every point.
    ensure_query_capacity(ct, 1);
    kept = ct->Qim1;
    kept->s[0] = tree->tmp_root->s[0];
    kept->count = 1;
    ct->q_dist[0] = node_distance(ct, kept->s[0], v);  // cached by prepare_query
    return kept;
  }
  if (k < 1) k = 1;

  load_dense_query(ct, v);
  const node_set* C = tree->tmp_root;
  for (int level = tree->rt_max_lev; level >= tree->rt_min_lev; --level) {
    const int n = for_each_child(ct, C, [&](const ct_node* parent, const child_view& c, int j) {
      ct->Q->s[j] = c.node;
      if (c.self) inherit_cache(ct, parent, c.node, c.id);
      ct->q_dist[j] = child_distance(ct, c, v);
    });
    node_set* Q = ct->Q;
    double* q_dist = ct->q_dist;
    Q->count = n;
    if (k > n) {
      std::copy(Q->s, Q->s + n, ct->Qim1->s);
      ct->Qim1->count = n;
    } else {
      // Only the k-th smallest value is needed: selected apart, so
      // that q_dist keeps Q's order.
      keep_within(ct, kth_smallest(q_dist, n, k, reserve_select(ct, n)) + ct->pows[ct->PEN + level + 250]);
    }
    C = ct->Qim1;
  }
  return ct->Qim1;
}

neighbor_entry** neighbor_records(cover_tree* ct, int n) {
  // Which record an entry points to never matters (every use writes all of
  // the first n records before sorting them), only that the first n point to
  // n different ones: a sort permutes the first entries among themselves,
  // and entries no sort has reached yet are set as they are first needed.
  for (int i = ct->neighbors_ready; i < n; ++i) ct->neighbors[i] = &ct->neighbor_store[i];
  if (n > ct->neighbors_ready) ct->neighbors_ready = n;
  return ct->neighbors;
}

int sort_candidates(cover_tree* ct, const sparse_feature* v, const node_set* set, int count) {
  const int n = set->count;
  ensure_query_capacity(ct, n);
  neighbor_entry** records = neighbor_records(ct, n);
  for (int i = 0; i < n; ++i) {
    ct_node* member = set->s[i];
    records[i]->dist = node_distance(ct, member, v);
    records[i]->pos = i;
    ct->nodes2[i] = member;
  }
  const int m = std::max(0, std::min(count, n));
  if (m == n)
    std::sort(records, records + n, closer);
  else
    std::partial_sort(records, records + m, records + n, closer);
  return m;
}

ct_node** sorted_nearest_nodes(cover_tree* ct, const sparse_feature* v, const node_set* set,
                               int count) {
  ct_node** result = alloc_array<ct_node*>(count > 0 ? count : 0, "knn");
  const int m = sort_candidates(ct, v, set, count);
  for (int j = 0; j < count; ++j) result[j] = j < m ? sorted_node(ct, j) : nullptr;
  return result;
}

sample_set* nearest_points(cover_tree* ct, sparse_feature* v, int K, int leave_out_self) {
  prepare_query(ct, v);
  // A K at or above the tree's point count asks for every point (and keeps
  // K + 1 within the int range).
  if (ct->tree != nullptr && K > ct->tree->prob->count) K = ct->tree->prob->count;
  const int wanted = leave_out_self ? K + 1 : K;
  const node_set* set = knn_candidates(ct, v, wanted);
  const int m = set != nullptr ? sort_candidates(ct, v, set, wanted) : 0;

  int sum = 0, used = 0;
  while (used < m && sum < wanted) sum += sorted_node(ct, used++)->point_count;
  bool self_in_first = false;
  if (used > 0) {
    const ct_node* first = sorted_node(ct, 0);
    for (int j = 0; j < first->point_count; ++j)
      if (first->x()[j] == v) self_in_first = true;
  }
  int size = sum;
  // Leaving out one point: v itself, or else the last one counted; a tree
  // too small for the request gives all its points.
  if (leave_out_self && sum > 0 && (sum >= wanted || self_in_first)) size = sum - 1;

  const double* labels = ct->tree != nullptr ? ct->tree->prob->y : nullptr;
  auto* result = alloc_array<sample_set>(1, "p");
  *result = sample_set{};
  result->count = size;
  result->x = alloc_array<sparse_feature*>(size, "p->x");
  result->y = alloc_array<double>(size, "p->y");
  int taken = 0;
  for (int j = 0; j < used && taken < size; ++j) {
    const ct_node* node = sorted_node(ct, j);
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
      const double d = tree_distance(result->x[0], v, *ct->param);
      ++ct->dist_count;
      fail_run(true, " BIG ERROR %.20f\n", d);
    }
    std::swap(result->x[0], result->x[found]);
    std::swap(result->y[0], result->y[found]);
  }
  return result;
}

void forget_cached_distances(cover_tree* ct) {
  if (ct->cache_vec != nullptr) {
    for (int n = 0; n < ct->pool_used; ++n) ct->cache_vec[n] = nullptr;
    return;
  }
  for (int n = 0; n < ct->pool_used; ++n) ct->nodes[n]->tmp_dist_node_c = nullptr;
}
