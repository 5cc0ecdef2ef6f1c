#include "covertree/node_pool.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <malloc.h>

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

// Room for `count` nodes, each on a cache line of its own: the block is
// allocated with the slack to start at a 64-byte boundary and kept, as
// allocated, as the last of the `blocks` entries node_blocks then has.
ct_node* new_node_block(cover_tree* ct, int count, int blocks) {
  ct->node_blocks = realloc_array(ct->node_blocks, blocks, "nodes");
  constexpr std::size_t line = alignof(ct_node);
  void* raw = malloc_or_exit(static_cast<std::size_t>(count) * sizeof(ct_node) + line - 1, "nodes[i]");
  ct->node_blocks[blocks - 1] = raw;
  const auto at = (reinterpret_cast<std::uintptr_t>(raw) + line - 1) & ~(line - 1);
  return reinterpret_cast<ct_node*>(at);
}

void grow_pool(cover_tree* ct) {
  // Every block holds the same number of nodes, so that an id finds its slot
  // by a division.
  if (ct->block_nodes == 0) ct->block_nodes = ct->pool_step;
  const int step = ct->block_nodes;
  if (ct->nodes != nullptr) ct->nodes = realloc_array(ct->nodes, ct->pool_size + step, "nodes");
  ct_node* block = new_node_block(ct, step, ct->node_block_count + 1);
  ++ct->node_block_count;
  for (int i = 0; i < step; ++i) {
    ct_node* n = &block[i];
    n->x_room.one = nullptr;
    n->ind_room.one = 0;
    n->child_room.one = nullptr;
    n->n_children = 0;
    n->point_count = 1;
    n->tmp_dist_c = 0;
    n->tmp_dist_node_c = nullptr;
    n->parent_dist = -1;
    n->refs = no_refs;
    n->id = ct->pool_size + i;
    if (ct->nodes != nullptr) ct->nodes[ct->pool_size + i] = n;
  }
  ct->pool_size += step;
}

// Gives node room for exactly n points (at least one), keeping the first
// `keep` of them, and sets point_count = n. One point lives in the node.
void resize_points(ct_node* node, int n, int keep, const char* x_label, const char* ind_label) {
  if (n < 1) n = 1;
  if (node->point_count > 1) {
    if (n > 1) {
      node->x_room.many = realloc_array(node->x_room.many, n, x_label);
      node->ind_room.many = realloc_array(node->ind_room.many, n, ind_label);
    } else {
      sparse_feature* x = keep > 0 ? node->x_room.many[0] : nullptr;
      const int32_t ind = keep > 0 ? node->ind_room.many[0] : 0;
      std::free(node->x_room.many);
      std::free(node->ind_room.many);
      node->x_room.one = x;
      node->ind_room.one = ind;
    }
  } else if (n > 1) {
    auto* x = alloc_array<sparse_feature*>(n, x_label);
    auto* ind = alloc_array<int32_t>(n, ind_label);
    if (keep > 0) {
      x[0] = node->x_room.one;
      ind[0] = node->ind_room.one;
    }
    node->x_room.many = x;
    node->ind_room.many = ind;
  }
  node->point_count = n;
}

}  // namespace

bool has_child_slot(const ct_node* node) { return node->n_children <= 1; }

void free_children(ct_node* node) {
  if (!has_child_slot(node)) std::free(node->child_room.many);
  node->child_room.one = nullptr;
  node->n_children = 0;
}

void free_points(ct_node* node) { resize_points(node, 1, 0, "", ""); }

namespace {

// Gives node exactly n children (n >= 0) and sets n_children = n, keeping
// the first `keep` and leaving the others unset; a heap array gets room
// for `room` entries (>= n). One child lives in the node itself: most
// nodes stay leaves, and a heap array for each of them would be a good
// part of the tree's memory (with its allocator header).
void resize_children(ct_node* node, int n, int room, int keep, const char* label) {
  if (n > 1) {
    if (node->n_children > 1) {
      node->child_room.many = realloc_array(node->child_room.many, room, label);
    } else {
      auto* heap = alloc_array<ct_node*>(room, label);
      if (keep > 0 && node->n_children == 1) heap[0] = node->child_room.one;
      node->child_room.many = heap;
    }
  } else if (node->n_children > 1) {
    ct_node* first = keep > 0 ? node->child_room.many[0] : nullptr;
    std::free(node->child_room.many);
    node->child_room.one = first;
  }
  node->n_children = n;
}

// Makes node its own only child.
void make_self_child(ct_node* node) {
  resize_children(node, 1, 1, 0, "svt->children");
  node->child_room.one = node;
  node->refs = no_refs;  // a changed node is searched through its children array
}

}  // namespace

ct_node* take_pool_node(cover_tree* ct) {
  if (ct->pool_used == ct->pool_size) grow_pool(ct);
  ct_node* node = ct->pool_node(ct->pool_used++);
  // A node handed out again after a rebuild starts as fresh as a new one.
  free_children(node);
  free_points(node);
  node->tmp_dist_node_c = nullptr;
  node->parent_dist = -1;
  node->refs = no_refs;
  return node;
}

ct_node* new_leaf(cover_tree* ct, sparse_feature* v, int id) {
  ct_node* node = take_pool_node(ct);
  node->x_room.one = v;
  node->ind_room.one = id;
  make_self_child(node);
  return node;
}

ct_node* copy_node(cover_tree* ct, const ct_node* src) {
  ct_node* node = take_pool_node(ct);
  const int n = src->point_count;
  resize_points(node, n, 0, "svt->x", "svt->ind");
  std::copy(src->x(), src->x() + n, node->x());
  std::copy(src->ind(), src->ind() + n, node->ind());
  make_self_child(node);
  return node;
}

void merge_point(cover_tree* ct, ct_node* node, sparse_feature* v, int id) {
  ++ct->reps;
  const int n = node->point_count + 1;
  resize_points(node, n, n - 1, "nn->x", "nn->ind");
  node->x()[n - 1] = v;
  node->ind()[n - 1] = id;
}

void node_reserve_points(ct_node* node, int n) { resize_points(node, n, 0, "svt->x", "svt->ind"); }

void node_reserve_children(ct_node* node, int n) {
  if (n <= 0) {
    make_self_child(node);
    return;
  }
  resize_children(node, n, n, 0, "svt->children");
  std::fill(node->children(), node->children() + n, nullptr);
  node->refs = no_refs;
}

namespace {

// The room of a children array built here that holds n > 1 children: 3 (the
// smallest heap block holds 3 pointers), 6, then multiples of 10. Most
// branching nodes have 2 or 3 children; a room of 10 for each of them was
// the largest part of the build's children arrays.
int child_room_for(int n) {
  if (n <= 3) return 3;
  if (n <= 6) return 6;
  return (n + kChildStep - 1) / kChildStep * kChildStep;
}

}  // namespace

void add_child(ct_node* node, ct_node* child) {
  const int n = node->n_children;
  // Room: the node's own for a first child, then child_room_for. An indexed
  // node's array has exactly n entries.
  const bool exact = node->refs != no_refs;
  if (n == 1 || (n > 1 && (exact || n == child_room_for(n))))
    resize_children(node, n + 1, child_room_for(n + 1), n, "f->children");
  else
    node->n_children = n + 1;
  node->children()[n] = child;
  node->refs = no_refs;
}

namespace {

// The largest index of the tree's points when dense rows serve them, else 0.
// Rows need a distance made of one dot product, finite values (so that the
// zeros standing in for absent elements add nothing), and a width that keeps
// them no larger than the vectors themselves.
int dense_width_of(const cover_tree* ct, long rows) {
  const svm_settings* s = ct->param;
  if (s == nullptr || (s->kernel_type != LINEAR && s->kernel_type != RBF && s->kernel_type != POLY)) return 0;
  int width = 0;
  long room = 0;
  for (int i = 0; i < ct->pool_used; ++i) {
    const sparse_feature* first = ct->nodes[i]->x()[0];
    const sparse_feature* x = first;
    for (int last = 0; x->index > 0; last = x->index, ++x) {
      if (!std::isfinite(x->value) || x->index <= last) return 0;
      if (x->index > width) width = x->index;
    }
    room += x - first + 1;
  }
  if (width == 0 || width > max_dense_width) return 0;
  // room counts elements of 16 bytes, rows entries of 8: the rows may take
  // up to twice the vectors' own room.
  return rows * (width + 1) <= 4 * room ? width : 0;
}

// The nodes in use in the order a search meets them: breadth first from the
// search start, then any node it cannot reach, in pool order. Laid out so,
// the refs and rows of a level's nodes lie in increasing addresses.
std::vector<ct_node*> search_order(cover_tree* ct) {
  std::vector<ct_node*> order;
  order.reserve(ct->pool_used);
  std::vector<char> taken(static_cast<size_t>(ct->pool_size), 0);  // by id
  const ct_tree* tree = ct->tree;
  if (tree != nullptr && tree->tmp_root != nullptr && tree->tmp_root->count > 0) {
    order.push_back(tree->tmp_root->s[0]);
    taken[order.back()->id] = 1;
    for (size_t q = 0; q < order.size(); ++q) {
      const ct_node* node = order[q];
      for (int c = 0; c < node->n_children; ++c) {
        ct_node* child = node->children()[c];
        if (child == nullptr || taken[child->id]) continue;
        taken[child->id] = 1;
        order.push_back(child);
      }
    }
  }
  for (int i = 0; i < ct->pool_used; ++i)
    if (!taken[ct->nodes[i]->id]) order.push_back(ct->nodes[i]);
  return order;
}

// Moves the nodes within the pool's slots into `order` (then the nodes it
// does not hold, in pool order), so that the nodes a search walks lie in
// increasing addresses, and points every reference to a node at its new
// place: children, the root and search-start sets and the pool table. The
// pool table keeps its order (walks over it, such as the assignment of
// left-over coincident points, meet the nodes as before); ids become the new
// slots, so that a search state's cache, kept by id, is read in search order
// too. The nodes move in place, along the cycles of the permutation, so the
// move costs 4 bytes a node instead of a second pool. `order` is updated.
void relocate_pool(cover_tree* ct, std::vector<ct_node*>& order) {
  const int size = ct->pool_size;
  constexpr int32_t placed = -1;
  std::vector<int32_t> target(static_cast<size_t>(size), placed);  // new slot, by current slot
  int32_t next = 0;
  for (const ct_node* node : order) target[node->id] = next++;
  for (int i = 0; i < size; ++i)
    if (target[ct->nodes[i]->id] == placed) target[ct->nodes[i]->id] = next++;
  // References first, while every node still lies in the slot of its id.
  auto moved = [&](ct_node* node) { return ct->slot(target[node->id]); };
  for (int k = 0; k < size; ++k) {
    ct_node* n = ct->slot(k);
    ct_node** children = n->children();
    for (int c = 0; c < n->n_children; ++c)
      if (children[c] != nullptr) children[c] = moved(children[c]);
  }
  for (int i = 0; i < size; ++i) ct->nodes[i] = moved(ct->nodes[i]);
  ct_tree* tree = ct->tree;
  for (node_set* set : {tree->root, tree->tmp_root})
    if (set != nullptr)
      for (int k = 0; k < set->count; ++k) set->s[k] = moved(set->s[k]);
  // Then the nodes, one cycle at a time: the node of slot k goes to target[k].
  for (int32_t start = 0; start < size; ++start) {
    if (target[start] == placed) continue;
    ct_node carried = *ct->slot(start);
    int32_t to = target[start];
    target[start] = placed;
    while (to != start) {
      ct_node* dest = ct->slot(to);
      const ct_node displaced = *dest;
      *dest = carried;
      carried = displaced;
      const int32_t after = target[to];
      target[to] = placed;
      to = after;
    }
    *ct->slot(start) = carried;
  }
  for (int k = 0; k < size; ++k) ct->slot(k)->id = k;
  for (size_t k = 0; k < order.size(); ++k) order[k] = ct->slot(static_cast<int32_t>(k));
}

}  // namespace

void fill_row(const sparse_feature* x, int width, double* row) {
  for (int k = 0; k < width; ++k) row[k] = 0;
  for (; x->index > 0; ++x) row[x->index - 1] = x->value;
  row[width] = x->value;  // the self value, in the sentinel
}

namespace {

// The row of each node's first point, by node id, numbered in the order
// `order` meets the points; returns the number of rows. A point is known
// by its position in the point table, so the nodes sharing it share a row;
// a node whose first point the table does not place there gets a row of
// its own.
template <class NodeAt>
int32_t number_rows(const cover_tree* ct, int count, NodeAt node_at, std::vector<int32_t>& row_of) {
  const sample_set* prob = ct->tree != nullptr ? ct->tree->prob : nullptr;
  const int32_t points = prob != nullptr ? prob->count : 0;
  std::vector<int32_t> row_of_point(static_cast<size_t>(points), -1);
  row_of.assign(static_cast<size_t>(ct->pool_size), -1);
  int32_t rows = 0;
  for (int k = 0; k < count; ++k) {
    const ct_node* node = node_at(k);
    const int32_t i = node->ind()[0];
    const bool known = i >= 0 && i < points && prob->x[i] == node->x()[0];
    if (!known) {
      row_of[node->id] = rows++;
    } else {
      if (row_of_point[i] < 0) row_of_point[i] = rows++;
      row_of[node->id] = row_of_point[i];
    }
  }
  return rows;
}

// Forgets the index: every node is searched through its children array.
void drop_index(cover_tree* ct) {
  for (int i = 0; i < ct->pool_size; ++i) ct->pool_node(i)->refs = no_refs;
  std::free(ct->child_index);
  std::free(ct->child_rows);
  ct->child_index = nullptr;
  ct->child_rows = nullptr;
  ct->dense_width = 0;
}

}  // namespace

namespace {

// Makes the pool table, if there is none yet, in the slots' order: a build
// does without it (8 bytes a node at its peak), the walks over the pool and
// the moves into search order use it.
void make_pool_table(cover_tree* ct) {
  if (ct->nodes != nullptr || ct->pool_size == 0) return;
  ct->nodes = alloc_array<ct_node*>(ct->pool_size, "nodes");
  for (int i = 0; i < ct->pool_size; ++i) ct->nodes[i] = ct->slot(i);
}

}  // namespace

namespace {

void give_back_free_pages() {
  // glibc's allocator raises its threshold for mapping a block of its own
  // as large blocks are freed, so the build's and the indexing's working
  // room (megabytes each) comes from the heap and, freed below the nodes
  // still in use, would stay with the process.
  malloc_trim(0);
}

}  // namespace

void index_children(cover_tree* ct, bool move_nodes) {
  make_pool_table(ct);
  drop_index(ct);
  // A leaf gets no refs: its only child is itself, which a search takes
  // from the node (through the children array, in the node) at no cost.
  long total = 0;
  for (int i = 0; i < ct->pool_used; ++i)
    if (!is_leaf(ct->nodes[i])) total += ct->nodes[i]->n_children;
  if (total == 0 || ct->pool_size > max_indexed_nodes) return;
  // The searches read the refs; the children arrays keep only their entries.
  for (int i = 0; i < ct->pool_used; ++i) {
    ct_node* node = ct->nodes[i];
    const int n = node->n_children;
    if (n > 1) resize_children(node, n, n, n, "svt->children");
  }
  // Moved first, so that the move's table is gone before the index takes
  // room. Once moved, the k-th node in search order is the one in slot k:
  // the order's own table goes too.
  std::vector<ct_node*> order = search_order(ct);
  const int count = static_cast<int>(order.size());
  const bool moved = move_nodes && ct->tree != nullptr;
  if (moved) {
    relocate_pool(ct, order);
    std::vector<ct_node*>().swap(order);
  }
  auto node_at = [&](int k) { return moved ? ct->slot(k) : order[k]; };
  ct->child_index = alloc_array<child_ref>(total, "child_index");
  // One row per point, in search order: a parent's children mostly follow
  // each other in that order.
  std::vector<int32_t> row_of;  // by id
  const int32_t rows = number_rows(ct, count, node_at, row_of);
  const int width = dense_width_of(ct, rows);
  if (width > 0) {
    ct->child_rows = alloc_array<double>(static_cast<long>(rows) * (width + 1), "child_rows");
    ct->dense_width = width;
    std::vector<char> filled(static_cast<size_t>(rows), 0);
    for (int k = 0; k < count; ++k) {
      const ct_node* node = node_at(k);
      const int32_t r = row_of[node->id];
      if (filled[r]) continue;
      filled[r] = 1;
      fill_row(node->x()[0], width, ct->child_rows + static_cast<long>(r) * (width + 1));
    }
  }
  child_ref* next = ct->child_index;
  for (int k = 0; k < count; ++k) {
    ct_node* node = node_at(k);
    if (is_leaf(node)) {
      node->refs = no_refs;
      continue;
    }
    node->refs = static_cast<int32_t>(next - ct->child_index);
    for (int c = 0; c < node->n_children; ++c, ++next) {
      ct_node* child = node->children()[c];
      next->node = child;
      next->row = width > 0 ? row_of[child->id] : -1;
      next->id = static_cast<uint32_t>(child->id);
      next->self = child->parent_dist == 0;
      next->leaf = is_leaf(child);
    }
  }
  give_back_free_pages();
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

void release_search_room(cover_tree* ct) { drop_index(ct); }
