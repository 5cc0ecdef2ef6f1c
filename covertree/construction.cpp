// Batch construction: the whole point set is inserted top down at once.
// The order of the steps fixes which distances are computed, and the
// one-entry node caches make repeated splits around one center free.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/node_pool.h"
#include "data/alloc.h"
#include "data/kernel.h"
#include "data/read_failure.h"

namespace {

constexpr int kTopLevel = 50;
constexpr int kAhead = 4;
// Room of a new work set, in slots. Small, because a deep tree keeps two or
// three sets open per level (most nearly empty).
constexpr int kWorkRoom = 16;
// Sets up to this room (in slots) are kept for reuse once the frame that used
// them ends.
constexpr int kKeptRoom = 10000 + kWorkRoom;

inline void prefetch_vector(const ct_node* node) {
  const char* v = reinterpret_cast<const char*>(node->x[0]);
  __builtin_prefetch(v);
  __builtin_prefetch(v + 64);
}

// The points of one build as dense rows: D values in index order (zeros where
// a point has no element) and the self value. Used when every point has
// finite values at strictly ascending indices: the dot product over a row
// then adds the same products in the same order as the sparse walk (an
// absent element adds q * 0 = +-0 to a sum that starts at +0, which changes
// nothing), so every distance is the same double.
class row_format {
 public:
  row_format(const cover_tree* ct, const ct_node* first, const node_set* near) {
    const svm_settings* s = ct->param;
    if (s == nullptr || (s->kernel_type != LINEAR && s->kernel_type != RBF && s->kernel_type != POLY)) return;
    if (ct->cache_vec != nullptr) return;  // a query view keeps the caches apart
    const long n = near->count + 1L;
    int width = 0;
    long room = 0;
    for (long j = 0; j < n; ++j) {
      const sparse_feature* x = (j == 0 ? first : near->s[j - 1])->x[0];
      const sparse_feature* const start = x;
      for (int last = 0; x->index > 0; last = x->index, ++x) {
        if (!std::isfinite(x->value) || x->index <= last) return;
        if (x->index > width) width = x->index;
      }
      room += x - start + 1;
    }
    // room counts elements of 16 bytes, rows entries of 8: the rows may take
    // up to twice the vectors' own room.
    if (width == 0 || n * (width + 1) > 4 * room) return;
    width_ = width;
    kernel_ = s->kernel_type;
    gamma_ = s->gamma;
    coef0_ = s->coef0;
    degree_ = s->degree;
  }

  bool active() const { return width_ > 0; }
  int width() const { return width_; }
  void fill(double* row, const sparse_feature* x) const {
    std::fill(row, row + width_, 0.0);
    for (; x->index > 0; ++x) row[x->index - 1] = x->value;
    row[width_] = x->value;  // the self value, in the sentinel
  }
  // tree_distance(u, v) for the points of the two rows, u first.
  double distance(const double* u, const double* v) const {
    double dot = 0;
    for (int k = 0; k < width_; ++k) dot += u[k] * v[k];
    const double kernel = kernel_ == POLY ? int_power(gamma_ * dot + coef0_, degree_) : dot;
    const double t = u[width_] + v[width_] - 2 * kernel;
    return t > 0 ? std::sqrt(t) : 0;
  }

 private:
  int width_ = 0;
  int kernel_ = 0;
  double gamma_ = 0;
  double coef0_ = 0;
  int degree_ = 0;
};

// Slots of a work set entry. Without rows an entry is the member's node
// alone. With rows it also holds the member's distance cache (the node's
// tmp_dist_node_c and tmp_dist_c, kept here while the node is a member and
// written back when it leaves the sets) and its row, so that a split streams
// over its entries instead of fetching every member's node and row.
constexpr int kNodeSlot = 0;
constexpr int kKeySlot = 1;
constexpr int kDistSlot = 2;
constexpr int kRowSlot = 3;
static_assert(sizeof(void*) == sizeof(double), "a slot holds a pointer or a double");

template <class T>
T* load_pointer(const double* slot) {
  T* p;
  std::memcpy(&p, slot, sizeof p);
  return p;
}
inline void store_pointer(double* slot, const void* p) { std::memcpy(slot, &p, sizeof p); }

// Members of one step of the build, in the order the steps visit them.
// Removing entry j moves the last entry into its slot, as node_set does.
class work_set {
 public:
  explicit work_set(int stride)
      : stride_(stride), capacity_(std::max(1, kWorkRoom / stride)) {
    slots_ = alloc_array<double>(room(capacity_), "o->s");
  }
  ~work_set() { std::free(slots_); }
  work_set(const work_set&) = delete;
  work_set& operator=(const work_set&) = delete;

  int count() const { return count_; }
  std::size_t room_slots() const { return room(capacity_); }
  double* at(int j) { return slots_ + room(j); }
  ct_node* node(int j) const { return load_pointer<ct_node>(slots_ + room(j) + kNodeSlot); }
  double* back() { return at(count_ - 1); }

  // A new last entry, its slots left for the caller to fill.
  double* append_entry() {
    if (count_ == capacity_) resize(2 * capacity_);
    return at(count_++);
  }
  void append(const double* entry) { std::memcpy(append_entry(), entry, room(1) * sizeof(double)); }
  void remove(int j) {
    --count_;
    if (j != count_) std::memcpy(at(j), at(count_), room(1) * sizeof(double));
    give_room_back();
  }
  void pop_back() {
    --count_;
    give_room_back();
  }
  void clear() { count_ = 0; }

 private:
  std::size_t room(int entries) const { return static_cast<std::size_t>(entries) * stride_; }
  // A set emptied far below its room halves it, so that the sets a deep
  // build keeps open do not each hold room for every point.
  void give_room_back() {
    const int floor = std::max(1, kWorkRoom / stride_);
    if (capacity_ > floor && count_ <= capacity_ / 4) resize(std::max(floor, capacity_ / 2));
  }
  void resize(int capacity) {
    capacity_ = capacity;
    slots_ = realloc_array(slots_, room(capacity_), "s->s");
  }

  double* slots_;
  int stride_;
  int count_ = 0;
  int capacity_;
};

// State of one build. The insertion runs on an explicit stack of frames
// instead of the call stack: a tree spans as many levels as its data and
// relaxation ask for (millions with a large -R and spread
// data), far more than a call stack holds. Work sets are recycled instead of
// being allocated for every frame.
class tree_builder {
 public:
  tree_builder(cover_tree* ct, const row_format& rows)
      : ct_(ct), rows_(rows), with_rows_(rows.active()),
        stride_(with_rows_ ? kRowSlot + rows.width() + 1 : 1) {}
  ~tree_builder() {
    for (work_set* s : spare_) delete s;
  }
  tree_builder(const tree_builder&) = delete;
  tree_builder& operator=(const tree_builder&) = delete;

  work_set* take_set() {
    if (spare_.empty()) return new work_set(stride_);
    work_set* s = spare_.back();
    spare_.pop_back();
    return s;
  }
  // A set that grew is freed rather than kept: kept sets would each hold
  // the largest room they ever needed.
  void give_back(work_set* s) {
    discard(s);
    if (s->room_slots() > static_cast<std::size_t>(kKeptRoom)) {
      delete s;
      return;
    }
    spare_.push_back(s);
  }
  // Empties the set; its members keep their caches in their nodes.
  void discard(work_set* s) {
    if (with_rows_)
      for (int j = 0; j < s->count(); ++j) settle(s->at(j));
    s->clear();
  }

  // Appends the leaf as a member, with its cache and row.
  void add_member(work_set* set, ct_node* leaf) {
    double* e = set->append_entry();
    store_pointer(e + kNodeSlot, leaf);
    if (!with_rows_) return;
    store_pointer(e + kKeySlot, leaf->tmp_dist_node_c);
    e[kDistSlot] = leaf->tmp_dist_c;
    rows_.fill(e + kRowSlot, leaf->x[0]);
  }

  // The distances of every member to `first`, last member first, through
  // the members' caches: false with `bad` the first member whose distance
  // is not finite, else true with the farthest distance.
  bool farthest(ct_node* first, work_set* members, double* farthest, int* bad);

  // Builds the tree over `first` and the members (emptied when every point
  // is placed) below a top at level `top`; null when some point escapes.
  ct_node* build(ct_node* first, work_set* members, int top);

 private:
  // One pending insertion of the point node p at level i over `near`,
  // handing back through `far` what it does not place. `next` says where it
  // resumes once the subtree it waits for is built.
  enum class resume { start, self_child_built, child_built };
  struct frame {
    ct_node* p;
    work_set* near;
    work_set* far;
    int i;
    std::size_t row;  // p's row in center_rows_ (with rows)
    resume next = resume::start;
    work_set* R = nullptr;  // points for the self child
    work_set* F = nullptr;  // points that the other children are chosen from
    work_set* P = nullptr;  // points of the child being built
    work_set* C = nullptr;  // candidates that child may leave over
    ct_node* N = nullptr;   // the node of p at level i
    std::size_t child_row = 0;  // the row of the child being built
  };

  ct_node* batch_insert(ct_node* p, work_set* near, work_set* far, int i, std::size_t row);

  // Puts a copy of the row on the stack of centers' rows; returns its place.
  std::size_t push_row(const double* row) {
    const std::size_t at = center_rows_.size();
    center_rows_.insert(center_rows_.end(), row, row + rows_.width() + 1);
    return at;
  }
  // A member leaving the sets takes its cache back into its node.
  void settle(const double* entry) const {
    if (!with_rows_) return;
    ct_node* node = load_pointer<ct_node>(entry + kNodeSlot);
    node->tmp_dist_node_c = load_pointer<const sparse_feature>(entry + kKeySlot);
    node->tmp_dist_c = entry[kDistSlot];
  }

  // node_distance(ct, member, c) for the member of the entry, the distance
  // from the rows when they serve the build (c_row is the center's row).
  template <bool kRows>
  double member_distance(const sparse_feature* c, const double* c_row, double* entry) {
    if (!kRows) return node_distance(ct_, load_pointer<ct_node>(entry + kNodeSlot), c);
    if (load_pointer<const sparse_feature>(entry + kKeySlot) == c) return entry[kDistSlot];
    const double d = rows_.distance(c_row, entry + kRowSlot);
    ++ct_->dist_count;
    entry[kDistSlot] = d;
    store_pointer(entry + kKeySlot, c);
    return d;
  }

  void split(ct_node* center, std::size_t row, double r, work_set* s1, work_set* s2, work_set* near,
             work_set* far);
  template <bool kRows>
  void split_members(ct_node* center, const double* c_row, double r, work_set* set, work_set* near,
                     work_set* far);

  // The steps of a frame between two subtree builds. Each either pushes the
  // frame of the subtree it needs and returns, or finishes the frame: pops
  // it and leaves its top node in `built_`.
  void start(std::size_t f);
  void self_child_built(std::size_t f);
  void child_built(std::size_t f);
  void next_child(std::size_t f);

  cover_tree* ct_;
  const row_format& rows_;
  const bool with_rows_;
  const int stride_;
  std::vector<work_set*> spare_;
  std::vector<frame> frames_;
  // Rows of the centers of the open frames, a stack in frame order: the
  // members' rows leave with them, so a center keeps a copy of its own.
  std::vector<double> center_rows_;
  ct_node* built_ = nullptr;  // top node of the subtree finished last
};

bool tree_builder::farthest(ct_node* first, work_set* members, double* farthest, int* bad) {
  const sparse_feature* c = first->x[0];
  std::vector<double> c_row;
  if (with_rows_) {
    c_row.resize(rows_.width() + 1);
    rows_.fill(c_row.data(), c);
  }
  *farthest = 0;
  for (int j = members->count() - 1; j >= 0; --j) {
    double d;
    if (with_rows_) {
      d = member_distance<true>(c, c_row.data(), members->at(j));
    } else {
      if (j >= kAhead) prefetch_vector(members->node(j - kAhead));
      d = member_distance<false>(c, nullptr, members->at(j));
    }
    if (!std::isfinite(d)) {
      *bad = j;
      return false;
    }
    if (d > *farthest) *farthest = d;
  }
  return true;
}

ct_node* tree_builder::build(ct_node* first, work_set* members, int top) {
  center_rows_.clear();
  std::size_t row = 0;
  if (with_rows_) {
    center_rows_.resize(rows_.width() + 1);
    rows_.fill(center_rows_.data(), first->x[0]);
  }
  work_set* far = take_set();
  ct_node* root = batch_insert(first, members, far, top, row);
  const bool lost = members->count() > 0 || far->count() > 0;
  give_back(far);
  return lost ? nullptr : root;
}

// Members within r of the center go to `near` (or merge into the center when
// closer than the minimum distance), those within 2r to `far`; the rest stay.
// Members are single-point leaves, visited from the last to the first.
template <bool kRows>
void tree_builder::split_members(ct_node* center, const double* c_row, double r, work_set* set,
                                 work_set* near, work_set* far) {
  const sparse_feature* c = center->x[0];
  const double min_dist = ct_->pows[0];
  const double r2 = 2 * r;
  for (int j = set->count() - 1; j >= 0; --j) {
    if (!kRows) {
      // Members lie scattered in memory: fetch them ahead of their turn.
      if (j >= 2 * kAhead) __builtin_prefetch(set->node(j - 2 * kAhead));
      if (j >= kAhead) prefetch_vector(set->node(j - kAhead));
    }
    double* e = set->at(j);
    const double d = member_distance<kRows>(c, c_row, e);
    if (d <= r) {
      if (d < min_dist) {
        settle(e);
        const ct_node* m = set->node(j);
        merge_point(ct_, center, m->x[0], m->ind[0]);
      } else {
        near->append(e);
      }
      set->remove(j);
    } else if (d <= r2) {
      far->append(e);
      set->remove(j);
    }
  }
}

void tree_builder::split(ct_node* center, std::size_t row, double r, work_set* s1, work_set* s2,
                         work_set* near, work_set* far) {
  for (work_set* s : {s1, s2}) {
    if (s == nullptr || s->count() == 0) continue;
    if (with_rows_)
      split_members<true>(center, center_rows_.data() + row, r, s, near, far);
    else
      split_members<false>(center, nullptr, r, s, near, far);
  }
}

// The steps below are those of the recursive insertion, in its order: the
// self child's subtree is complete before any other child is chosen, the
// other children are chosen from the end of F, and leftovers go back to the
// level above through `far`. Frames are addressed by position because
// pushing may move them.
ct_node* tree_builder::batch_insert(ct_node* p, work_set* near, work_set* far, int i, std::size_t row) {
  const std::size_t bottom = frames_.size();
  frames_.push_back(frame{p, near, far, i, row});
  while (frames_.size() > bottom) {
    const std::size_t f = frames_.size() - 1;
    switch (frames_[f].next) {
      case resume::start: start(f); break;
      case resume::self_child_built: self_child_built(f); break;
      case resume::child_built: child_built(f); break;
    }
  }
  return built_;
}

void tree_builder::start(std::size_t f) {
  frame& fr = frames_[f];
  if (fr.near->count() > 0 && ct_->pool_used >= ct_->node_budget) {
    for (int j = 0; j < fr.near->count(); ++j) {
      const ct_node* m = fr.near->node(j);
      for (int t = 0; t < m->point_count; ++t) merge_point(ct_, fr.p, m->x[t], m->ind[t]);
    }
    discard(fr.near);
    ct_->budget_exceeded = true;
  }
  if (fr.near->count() == 0) {
    if (fr.i < ct_->tree->rt_min_lev) ct_->tree->rt_min_lev = fr.i;
    built_ = fr.p;  // a leaf
    frames_.pop_back();
    return;
  }
  fr.R = take_set();
  fr.F = take_set();
  split(fr.p, fr.row, ct_->pows[fr.i + 249], fr.near, nullptr, fr.R, fr.F);
  fr.next = resume::self_child_built;
  const frame self{fr.p, fr.R, fr.F, fr.i - 1, fr.row};
  frames_.push_back(self);
}

void tree_builder::self_child_built(std::size_t f) {
  frame& fr = frames_[f];
  ct_tree* tree = ct_->tree;
  ct_node* child = built_;
  give_back(fr.R);
  fr.R = nullptr;
  fr.N = copy_node(ct_, child);
  fr.N->children[0] = child;
  child->parent_dist = 0;
  if (child->n_children > 1 && fr.i == tree->rt_max_lev + 1) {
    tree->tmp_root->s[0] = child;
    tree->tmp_root->count = 1;
  }
  fr.P = take_set();
  fr.C = take_set();
  next_child(f);
}

void tree_builder::child_built(std::size_t f) {
  frame& fr = frames_[f];
  ct_node* c = built_;
  // node_distance(ct, c, N's point): c holds the point of the child's row.
  const sparse_feature* v = fr.N->x[0];
  if (!with_rows_) {
    c->parent_dist = node_distance(ct_, c, v);
  } else if (c->tmp_dist_node_c == v) {
    c->parent_dist = c->tmp_dist_c;
  } else {
    const double d = rows_.distance(center_rows_.data() + fr.row, center_rows_.data() + fr.child_row);
    ++ct_->dist_count;
    c->tmp_dist_c = d;
    c->tmp_dist_node_c = v;
    c->parent_dist = d;
  }
  center_rows_.resize(fr.child_row);  // the child's row, the last on the stack
  add_child(fr.N, c);
  if (fr.i > ct_->tree->rt_max_lev) ct_->tree->rt_max_lev = fr.i;
  // Leftovers near N compete for the next child; farther ones go up.
  split(fr.N, fr.row, ct_->pows[fr.i + 250], fr.C, nullptr, fr.F, fr.far);
  discard(fr.P);
  discard(fr.C);
  next_child(f);
}

void tree_builder::next_child(std::size_t f) {
  frame& fr = frames_[f];
  if (fr.F->count() > 0) {
    ct_node* q = fr.F->node(fr.F->count() - 1);
    if (with_rows_) {
      const double* e = fr.F->back();
      settle(e);
      fr.child_row = push_row(e + kRowSlot);
    }
    fr.F->pop_back();
    split(q, fr.child_row, ct_->pows[fr.i + 249], fr.F, fr.far, fr.P, fr.C);
    fr.next = resume::child_built;
    const frame child{q, fr.P, fr.C, fr.i - 1, fr.child_row};
    frames_.push_back(child);
    return;
  }
  give_back(fr.P);
  give_back(fr.C);
  give_back(fr.F);
  built_ = fr.N;
  frames_.pop_back();
}

// Lowest level whose radius covers distance d, never below 50, so that the
// top node reaches every point. Grows the powers table as it climbs.
int covering_level(cover_tree* ct, double d) {
  int level = kTopLevel;
  for (;;) {
    const int needed = level + ct->PEN + 252;
    if (needed > ct->pows_count) fill_powers(ct, 2 * needed);
    if (ct->pows[level + 250] >= d) return level;
    ++level;
  }
}

// Resets the tree's bookkeeping and the pool for a build from `top`.
void start_build(cover_tree* ct, int top) {
  ct->tree->rt_min_lev = top;
  ct->tree->rt_max_lev = -250;
  ct->tree->tmp_root->count = 0;
  ct->tree->root->count = 0;
  const int entries = top + ct->PEN + 251 + 1;
  if (entries > ct->pows_count) fill_powers(ct, entries);
}

}  // namespace

ct_node* build_from_leaves(cover_tree* ct, ct_node* first, node_set* near) {
  read_failure failure;
  ct_node* root = build_from_leaves(ct, first, near, &failure);
  if (root == nullptr) fail_run(failure);
  return root;
}

ct_node* build_from_leaves(cover_tree* ct, ct_node* first, node_set* near, read_failure* failure) {
  const row_format rows(ct, first, near);
  tree_builder builder(ct, rows);
  work_set* members = builder.take_set();
  const int n = near->count;
  for (int j = 0; j < n; ++j) builder.add_member(members, near->s[j]);
  near->count = 0;

  // The first split computes every point's distance to the first point; done
  // here through the same caches, it tells how high the top must stand
  // without costing a distance more.
  double farthest = 0;
  int j = 0;
  if (!builder.farthest(first, members, &farthest, &j)) {
    failure->message =
        "cover tree: a distance is not a finite number (point " + std::to_string(members->node(j)->ind[0]) + ")\n";
    failure->on_stdout = false;
    builder.give_back(members);
    return nullptr;
  }

  // Keep what the rebuild needs: the leaves in their original order.
  std::vector<std::pair<sparse_feature*, int>> points;
  const double reach = 2 * ct->pows[kTopLevel + 249];
  ct_node* root = nullptr;
  if (farthest <= reach) {
    points.reserve(n + 1);
    points.emplace_back(first->x[0], first->ind[0]);
    for (int j = 0; j < n; ++j) {
      const ct_node* leaf = members->node(j);
      points.emplace_back(leaf->x[0], leaf->ind[0]);
    }
    start_build(ct, kTopLevel);
    root = builder.build(first, members, kTopLevel);
  }
  if (root == nullptr) {
    // With a base below 2 a point can escape a top at 50 even within reach;
    // a top whose radius covers every point places all of them.
    const int top = covering_level(ct, farthest);
    if (!points.empty()) {
      builder.discard(members);
      ct->pool_used = 0;
      ct->reps = 0;
      first = new_leaf(ct, points[0].first, points[0].second);
      for (int j = 1; j <= n; ++j) builder.add_member(members, new_leaf(ct, points[j].first, points[j].second));
    }
    start_build(ct, top);
    root = builder.build(first, members, top);
  }
  builder.give_back(members);

  ct_tree* tree = ct->tree;
  tree->root->s[0] = root;
  tree->root->count = 1;
  // The top node's own branching is not seen by the step that moves the
  // search start up; a tree without branching starts at the top node.
  if (root->n_children > 1 || tree->tmp_root->count == 0) {
    tree->tmp_root->s[0] = root;
    tree->tmp_root->count = 1;
  }
  index_children(ct);
  return tree->root->s[0];  // moved by the indexing
}

sample_set* add_points(cover_tree* ct, const sample_set* set) {
  if (!ct->silent) std::printf("\n--- ADD POINTS       ---\n");
  if (set == nullptr || set->count <= 0) return nullptr;
  const int64_t start_count = ct->dist_count;
  const int n = set->count;

  ct_tree* tree = alloc_array<ct_tree>(1, "tree");
  tree->prob = alloc_array<sample_set>(1, "tree->prob");
  tree->root = new_node_set_sized(1, "tree->root", "tree->root->s");
  tree->tmp_root = new_node_set_sized(1, "tree->tmp_root", "tree->tmp_root->s");
  tree->param = ct->param;
  tree->rt_min_lev = kTopLevel;
  tree->rt_max_lev = -250;
  ct->tree = tree;

  sample_set* prob = tree->prob;
  prob->count = n;
  prob->x = alloc_array<sparse_feature*>(n, "tree->prob->x");
  prob->y = alloc_array<double>(n, "tree->prob->y");
  prob->k_rank = alloc_array<int32_t>(n, "tree->prob->k_rank");
  prob->lpm_ind = alloc_array<int32_t>(n, "tree->prob->lpm_ind");
  for (int i = 0; i < n; ++i) {
    prob->x[i] = set->x[i];
    prob->y[i] = set->y[i];
    prob->k_rank[i] = -1;
    prob->lpm_ind[i] = -1;
    compute_self_value(prob->x[i], *ct->param);
  }

  size_query_buffers(ct, n);

  ct_node* g = new_leaf(ct, prob->x[0], 0);
  node_set* near = new_node_set_sized(n, "o", "o->s");
  for (int j = 1; j < n; ++j) node_set_append(near, new_leaf(ct, prob->x[j], j));
  build_from_leaves(ct, g, near);
  free_node_set(near);

  if (!ct->silent) {
    std::printf("allocated nodes %d\n", ct->pool_size);
    std::printf("Added %d points [reps = %d]. Batch construct %d\n", n, ct->reps, 1);
    std::printf("Calculated dists %lld [total %lld]\n", static_cast<long long>(ct->dist_count - start_count),
                static_cast<long long>(ct->dist_count));
    std::printf("CT Max LEV %d, min LEV %d\n", tree->rt_max_lev, tree->rt_min_lev);
    std::printf("--- ---------------- ---\n");
  }
  return prob;
}
