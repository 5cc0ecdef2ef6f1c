#include "covertree/node_pool.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "data/alloc.h"

namespace {

constexpr int kSetStep = 10000;     // node sets grow by this many entries
constexpr int kChildStep = 10;      // children arrays grow by this many entries

}  // namespace

// --- node sets -------------------------------------------------------------

node_set* new_node_set_sized(int capacity, const char* record_label, const char* array_label) {
  if (capacity < 1) capacity = 1;
  auto* set = alloc_array<node_set>(1, record_label);
  set->s = alloc_array<ct_node*>(capacity, array_label);
  set->count = 0;
  set->capacity = capacity;
  return set;
}

node_set* new_node_set(const char* record_label, const char* array_label) {
  return new_node_set_sized(kSetStep, record_label, array_label);
}

void free_node_set(node_set* set) {
  if (set == nullptr) return;
  std::free(set->s);
  std::free(set);
}

void grow_node_set(node_set* set) {
  set->capacity += kSetStep;
  set->s = realloc_array(set->s, set->capacity, "s->s");
}

void shrink_node_set(node_set* set) {
  set->capacity = set->count;
  set->s = realloc_array(set->s, set->capacity, "s->s");
}

// --- nodes ----------------------------------------------------------------

namespace {

void grow_pool(cover_tree* ct) {
  const int step = ct->pool_step;
  ct->nodes = realloc_array(ct->nodes, ct->pool_size + step, "nodes");
  ct->node_blocks = realloc_array(ct->node_blocks, ct->node_block_count + 1, "nodes");
  ct_node* block = alloc_array<ct_node>(step, "nodes[i]");
  ct->node_blocks[ct->node_block_count++] = block;
  for (int i = 0; i < step; ++i) {
    ct_node* n = &block[i];
    n->x = &n->x_slot;
    n->ind = &n->ind_slot;
    n->children = nullptr;
    n->n_children = 0;
    n->point_count = 1;
    n->tmp_dist_c = 0;
    n->tmp_dist_node_c = nullptr;
    n->parent_dist = -1;
    n->id = ct->pool_size + i;
    ct->nodes[ct->pool_size + i] = n;
  }
  ct->pool_size += step;
}

// Gives node room for n points, keeping the first `keep` of them; the room
// inside the node serves one point.
void ensure_point_room(ct_node* node, int n, int keep, const char* x_label,
                       const char* ind_label) {
  if (node->x != &node->x_slot) {
    node->x = realloc_array(node->x, n, x_label);
    node->ind = realloc_array(node->ind, n, ind_label);
    return;
  }
  if (n <= 1) return;
  auto* x = alloc_array<sparse_feature*>(n, x_label);
  auto* ind = alloc_array<int32_t>(n, ind_label);
  for (int j = 0; j < keep; ++j) {
    x[j] = node->x[j];
    ind[j] = node->ind[j];
  }
  node->x = x;
  node->ind = ind;
}

// Makes node its own only child in a children array of room 10.
void make_self_child(ct_node* node) {
  node->children = realloc_array(node->children, kChildStep, "svt->children");
  node->children[0] = node;
  node->n_children = 1;
}

}  // namespace

ct_node* take_pool_node(cover_tree* ct) {
  if (ct->pool_used == ct->pool_size) grow_pool(ct);
  ct_node* node = ct->nodes[ct->pool_used++];
  // A node handed out again after a rebuild starts as fresh as a new one.
  node->n_children = 0;
  node->point_count = 1;
  node->tmp_dist_node_c = nullptr;
  node->parent_dist = -1;
  return node;
}

ct_node* new_leaf(cover_tree* ct, sparse_feature* v, int id) {
  ct_node* node = take_pool_node(ct);
  node->x[0] = v;
  node->ind[0] = id;
  make_self_child(node);
  return node;
}

ct_node* copy_node(cover_tree* ct, const ct_node* src) {
  ct_node* node = take_pool_node(ct);
  const int n = src->point_count;
  if (n > 1) ensure_point_room(node, n, 0, "svt->x", "svt->ind");
  for (int j = 0; j < n; ++j) {
    node->x[j] = src->x[j];
    node->ind[j] = src->ind[j];
  }
  node->point_count = n;
  make_self_child(node);
  return node;
}

void merge_point(cover_tree* ct, ct_node* node, sparse_feature* v, int id) {
  ++ct->reps;
  const int n = node->point_count + 1;
  ensure_point_room(node, n, n - 1, "nn->x", "nn->ind");
  node->point_count = n;
  node->x[n - 1] = v;
  node->ind[n - 1] = id;
}

void node_reserve_points(ct_node* node, int n) {
  if (n < 1) n = 1;
  ensure_point_room(node, n, 0, "svt->x", "svt->ind");
  node->point_count = n;
}

void node_reserve_children(ct_node* node, int n) {
  if (n <= 0) {
    make_self_child(node);
    return;
  }
  node->children = realloc_array(node->children, n, "svt->children");
  for (int j = 0; j < n; ++j) node->children[j] = nullptr;
  node->n_children = n;
}

void add_child(ct_node* node, ct_node* child) {
  if (node->n_children % kChildStep == 0)
    node->children = realloc_array(node->children, node->n_children + kChildStep, "f->children");
  node->children[node->n_children++] = child;
}

// --- object-wide tables ----------------------------------------------------

namespace {

// BASE^e by repeated squaring over |e|, inverted for negative exponents, so
// that every table entry is computed the same way whatever its size.
double power_of_base(double base, int e) {
  int n = e < 0 ? -e : e;
  double result = 1, b = base;
  while (n > 0) {
    if (n & 1) result *= b;
    n >>= 1;
    b *= b;
  }
  return e < 0 ? 1 / result : result;
}

}  // namespace

void fill_powers(cover_tree* ct, int entries) {
  const int pen = ct->PEN < 0 ? 0 : ct->PEN;
  if (entries < pen + 301) entries = pen + 301;
  ct->pows = realloc_array(ct->pows, entries, "pows");
  for (int k = 0; k < entries; ++k) ct->pows[k] = power_of_base(ct->BASE, k - 250);
  ct->pows[0] = power_of_base(ct->BASE, -251);
  ct->pows_count = entries;
}

int highest_level(const cover_tree* ct) {
  // The first level whose radius overflows covers every finite distance;
  // one more level absorbs the rounding of the logarithm.
  return static_cast<int>(std::floor(std::log(DBL_MAX) / std::log(ct->BASE))) + 2;
}

bool levels_fit(const cover_tree* ct, int rt_min_lev, int rt_max_lev) {
  if (rt_max_lev < rt_min_lev) return true;  // no branching: no level is searched
  return rt_min_lev >= -250 - ct->PEN && rt_max_lev <= highest_level(ct);
}

void reserve_levels(cover_tree* ct, int top) {
  const int entries = top + ct->PEN + 251 + 1;
  if (entries > ct->pows_count) fill_powers(ct, entries);
}

void compute_powers(cover_tree* ct, int PEN) {
  ct->PEN = PEN;
  ct->BASE = PEN <= 0 ? 2.0 : std::pow(2.0, 1.0 / (PEN + 1)) * 1.00001;
  // A negative relaxation would index below the table; it searches like 0.
  if (ct->PEN < 0) ct->PEN = 0;
  fill_powers(ct, ct->PEN + 301);
}

void size_query_buffers(cover_tree* ct, int n) {
  if (n < 1) n = 1;
  std::free(ct->Q->s);
  std::free(ct->Qim1->s);
  ct->Q->s = alloc_array<ct_node*>(n, "Q->s");
  ct->Q->count = 0;
  ct->Q->capacity = n;
  ct->Qim1->s = alloc_array<ct_node*>(n, "Qim1->s");
  ct->Qim1->count = 0;
  ct->Qim1->capacity = n;
  std::free(ct->q_dist);
  ct->q_dist = alloc_array<double>(n, "Q->s");
  std::free(ct->neighbors);
  std::free(ct->neighbor_store);
  ct->neighbors = alloc_array<neighbor_entry*>(n, "neighbors");
  ct->neighbor_store = alloc_array<neighbor_entry>(n, "neighbors[i]");
  for (int i = 0; i < n; ++i) ct->neighbors[i] = &ct->neighbor_store[i];
  std::free(ct->nodes2);
  ct->nodes2 = alloc_array<ct_node*>(n, "nodes2");
  ct->query_capacity = n;
}
