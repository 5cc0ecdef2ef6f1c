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
// Members' entries are fetched by place alone, so they can go further ahead.
constexpr int kRowAhead = 16;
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
    return from_dot(u, v, dot);
  }
  // distance(u, v[t]) for four rows at once: four sums in step, so that
  // none waits for the one before; each adds its products in index order.
  void distances4(const double* u, const double* const v[4], double d[4]) const {
    double dot[4] = {0, 0, 0, 0};
    for (int k = 0; k < width_; ++k)
      for (int t = 0; t < 4; ++t) dot[t] += u[k] * v[t][k];
    for (int t = 0; t < 4; ++t) d[t] = from_dot(u, v[t], dot[t]);
  }

 private:
  double from_dot(const double* u, const double* v, double dot) const {
    const double kernel = kernel_ == POLY ? int_power(gamma_ * dot + coef0_, degree_) : dot;
    const double t = u[width_] + v[width_] - 2 * kernel;
    return t > 0 ? std::sqrt(t) : 0;
  }

  int width_ = 0;
  int kernel_ = 0;
  double gamma_ = 0;
  double coef0_ = 0;
  int degree_ = 0;
};

// A point of the build is known by its place in the builder's tables: 0 for
// the first point, j + 1 for the leaf j of the set it is built over. Work
// sets hold these places, and with rows the builder keeps for each point its
// distance cache (the node's tmp_dist_node_c and tmp_dist_c, written back
// to the node when the build ends) beside its row: a split then reads
// nothing of a member but that one entry, and can fetch it well ahead from
// the place alone.
constexpr int kKeySlot = 0;
constexpr int kDistSlot = 1;
constexpr int kRowSlot = 2;
static_assert(sizeof(void*) == sizeof(double), "a slot holds a pointer or a double");

inline const sparse_feature* cached_vector(const double* entry) {
  const sparse_feature* v;
  std::memcpy(&v, entry + kKeySlot, sizeof v);
  return v;
}
inline void set_cached_vector(double* entry, const sparse_feature* v) {
  std::memcpy(entry + kKeySlot, &v, sizeof v);
}

// Members of one step of the build, by place, in the order the steps visit
// them. Removing entry j moves the last entry into its slot, as node_set
// does.
class work_set {
 public:
  work_set() : s_(alloc_array<int32_t>(kWorkRoom, "o->s")), capacity_(kWorkRoom) {}
  ~work_set() { std::free(s_); }
  work_set(const work_set&) = delete;
  work_set& operator=(const work_set&) = delete;

  int count() const { return count_; }
  int capacity() const { return capacity_; }
  int32_t operator[](int j) const { return s_[j]; }
  int32_t back() const { return s_[count_ - 1]; }

  void append(int32_t m) {
    if (count_ == capacity_) resize(2 * capacity_);
    s_[count_++] = m;
  }
  void remove(int j) {
    s_[j] = s_[--count_];
    give_room_back();
  }
  void pop_back() {
    --count_;
    give_room_back();
  }
  void clear() { count_ = 0; }

 private:
  // A set emptied far below its room halves it, so that the sets a deep
  // build keeps open do not each hold room for every point.
  void give_room_back() {
    if (capacity_ > kWorkRoom && count_ <= capacity_ / 4) resize(std::max(kWorkRoom, capacity_ / 2));
  }
  void resize(int capacity) {
    capacity_ = capacity;
    s_ = realloc_array(s_, capacity_, "s->s");
  }

  int32_t* s_;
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
      : ct_(ct), rows_(rows), with_rows_(rows.active()), stride_(kRowSlot + rows.width() + 1) {}
  ~tree_builder() {
    for (work_set* s : spare_) delete s;
  }
  tree_builder(const tree_builder&) = delete;
  tree_builder& operator=(const tree_builder&) = delete;

  work_set* take_set() {
    if (spare_.empty()) return new work_set();
    work_set* s = spare_.back();
    spare_.pop_back();
    return s;
  }
  // A set that grew is freed rather than kept: kept sets would each hold
  // the largest room they ever needed.
  void give_back(work_set* s) {
    if (s->capacity() > kKeptRoom) {
      delete s;
      return;
    }
    s->clear();
    spare_.push_back(s);
  }

  // The points of a build: the first one, then each leaf; their places are
  // 0, 1, ... in this order. clear_points forgets them.
  void add_point(ct_node* leaf) {
    nodes_.push_back(leaf);
    if (!with_rows_) return;
    const std::size_t at = table_.size();
    table_.resize(at + stride_);
    double* e = table_.data() + at;
    set_cached_vector(e, leaf->tmp_dist_node_c);
    e[kDistSlot] = leaf->tmp_dist_c;
    rows_.fill(e + kRowSlot, leaf->x[0]);
  }
  void clear_points() {
    nodes_.clear();
    table_.clear();
  }
  ct_node* node(int32_t m) const { return nodes_[m]; }

  // The distances of every member to the first point, last member first,
  // through the members' caches: false with `bad` the first member whose
  // distance is not finite, else true with the farthest distance.
  bool farthest(const work_set* members, double* farthest, int* bad);

  // Builds the tree over the first point and the members (emptied when
  // every point is placed) below a top at level `top`; null when some point
  // escapes. Hands the caches back to the nodes.
  ct_node* build(work_set* members, int top);

 private:
  // One pending insertion of the point p at level i over `near`, handing
  // back through `far` what it does not place. `next` says where it resumes
  // once the subtree it waits for is built.
  enum class resume { start, self_child_built, child_built };
  struct frame {
    int32_t p;
    work_set* near;
    work_set* far;
    int i;
    resume next = resume::start;
    work_set* R = nullptr;  // points for the self child
    work_set* F = nullptr;  // points that the other children are chosen from
    work_set* P = nullptr;  // points of the child being built
    work_set* C = nullptr;  // candidates that child may leave over
    ct_node* N = nullptr;   // the node of p at level i
    int32_t q = 0;          // the point of the child being built
  };

  double* entry(int32_t m) { return table_.data() + static_cast<std::size_t>(m) * stride_; }
  void prefetch_entry(int32_t m) {
    const char* e = reinterpret_cast<const char*>(entry(m));
    for (int b = 0; b < stride_ * 8; b += 64) __builtin_prefetch(e + b);
  }

  // node_distance(ct, node(m), c) through the member's cache, the distance
  // from the rows when they serve the build (c_row is the center's row).
  template <bool kRows>
  double member_distance(const sparse_feature* c, const double* c_row, int32_t m) {
    if (!kRows) return node_distance(ct_, nodes_[m], c);
    double* e = entry(m);
    if (cached_vector(e) == c) return e[kDistSlot];
    const double d = rows_.distance(c_row, e + kRowSlot);
    ++ct_->dist_count;
    e[kDistSlot] = d;
    set_cached_vector(e, c);
    return d;
  }
  // member_distance<true> for the members j, j - 1, j - 2 and j - 3.
  void member_distances4(const sparse_feature* c, const double* c_row, const work_set* set, int j,
                         double d[4]) {
    double* e[4];
    const double* row[4];
    for (int t = 0; t < 4; ++t) {
      e[t] = entry((*set)[j - t]);
      row[t] = e[t] + kRowSlot;
    }
    rows_.distances4(c_row, row, d);
    for (int t = 0; t < 4; ++t) {
      if (cached_vector(e[t]) == c) {
        d[t] = e[t][kDistSlot];
        continue;
      }
      ++ct_->dist_count;
      e[t][kDistSlot] = d[t];
      set_cached_vector(e[t], c);
    }
  }

  void split(int32_t center, ct_node* center_node, double r, work_set* s1, work_set* s2, work_set* near,
             work_set* far);
  template <bool kRows>
  void split_members(int32_t center, ct_node* center_node, double r, work_set* set, work_set* near,
                     work_set* far);

  ct_node* batch_insert(int32_t p, work_set* near, work_set* far, int i);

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
  const int stride_;               // slots of a point's entry in table_
  std::vector<ct_node*> nodes_;    // the points' leaves, by place
  std::vector<double> table_;      // with rows: each point's cache and row, by place
  std::vector<work_set*> spare_;
  std::vector<frame> frames_;
  ct_node* built_ = nullptr;  // top node of the subtree finished last
};

bool tree_builder::farthest(const work_set* members, double* farthest, int* bad) {
  const sparse_feature* c = nodes_[0]->x[0];
  const double* c_row = with_rows_ ? entry(0) + kRowSlot : nullptr;
  *farthest = 0;
  for (int j = members->count() - 1; j >= 0; --j) {
    double d;
    if (with_rows_) {
      d = member_distance<true>(c, c_row, (*members)[j]);
    } else {
      if (j >= kAhead) prefetch_vector(nodes_[(*members)[j - kAhead]]);
      d = member_distance<false>(c, nullptr, (*members)[j]);
    }
    if (!std::isfinite(d)) {
      *bad = j;
      return false;
    }
    if (d > *farthest) *farthest = d;
  }
  return true;
}

ct_node* tree_builder::build(work_set* members, int top) {
  work_set* far = take_set();
  ct_node* root = batch_insert(0, members, far, top);
  const bool lost = members->count() > 0 || far->count() > 0;
  give_back(far);
  if (with_rows_) {
    for (std::size_t m = 0; m < nodes_.size(); ++m) {
      const double* e = entry(static_cast<int32_t>(m));
      nodes_[m]->tmp_dist_node_c = cached_vector(e);
      nodes_[m]->tmp_dist_c = e[kDistSlot];
    }
  }
  return lost ? nullptr : root;
}

// Members within r of the center go to `near` (or merge into the center when
// closer than the minimum distance), those within 2r to `far`; the rest stay.
// Members are single-point leaves, visited from the last to the first.
template <bool kRows>
void tree_builder::split_members(int32_t center, ct_node* center_node, double r, work_set* set,
                                 work_set* near, work_set* far) {
  const sparse_feature* c = center_node->x[0];
  const double* c_row = kRows ? entry(center) + kRowSlot : nullptr;
  const double min_dist = ct_->pows[0];
  const double r2 = 2 * r;
  auto place = [&](int j, double d) {
    const int32_t m = (*set)[j];
    if (d <= r) {
      if (d < min_dist)
        merge_point(ct_, center_node, nodes_[m]->x[0], nodes_[m]->ind[0]);
      else
        near->append(m);
      set->remove(j);
    } else if (d <= r2) {
      far->append(m);
      set->remove(j);
    }
  };
  int j = set->count() - 1;
  if (kRows) {
    // Placing a member moves only members above it: the four distances can
    // all be taken before the first of them is placed.
    for (; j >= 3; j -= 4) {
      if (j >= kRowAhead + 3)
        for (int t = 0; t < 4; ++t) prefetch_entry((*set)[j - kRowAhead - t]);
      double d[4];
      member_distances4(c, c_row, set, j, d);
      for (int t = 0; t < 4; ++t) place(j - t, d[t]);
    }
  }
  for (; j >= 0; --j) {
    if (!kRows) {
      // Members lie scattered in memory: fetch them ahead of their turn.
      if (j >= 2 * kAhead) __builtin_prefetch(nodes_[(*set)[j - 2 * kAhead]]);
      if (j >= kAhead) prefetch_vector(nodes_[(*set)[j - kAhead]]);
    }
    place(j, member_distance<kRows>(c, c_row, (*set)[j]));
  }
}

void tree_builder::split(int32_t center, ct_node* center_node, double r, work_set* s1, work_set* s2,
                         work_set* near, work_set* far) {
  for (work_set* s : {s1, s2}) {
    if (s == nullptr || s->count() == 0) continue;
    if (with_rows_)
      split_members<true>(center, center_node, r, s, near, far);
    else
      split_members<false>(center, center_node, r, s, near, far);
  }
}

// The steps below are those of the recursive insertion, in its order: the
// self child's subtree is complete before any other child is chosen, the
// other children are chosen from the end of F, and leftovers go back to the
// level above through `far`. Frames are addressed by position because
// pushing may move them.
ct_node* tree_builder::batch_insert(int32_t p, work_set* near, work_set* far, int i) {
  const std::size_t bottom = frames_.size();
  frames_.push_back(frame{p, near, far, i});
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
  ct_node* p = nodes_[fr.p];
  if (fr.near->count() > 0 && ct_->pool_used >= ct_->node_budget) {
    for (int j = 0; j < fr.near->count(); ++j) {
      const ct_node* m = nodes_[(*fr.near)[j]];
      for (int t = 0; t < m->point_count; ++t) merge_point(ct_, p, m->x[t], m->ind[t]);
    }
    fr.near->clear();
    ct_->budget_exceeded = true;
  }
  if (fr.near->count() == 0) {
    if (fr.i < ct_->tree->rt_min_lev) ct_->tree->rt_min_lev = fr.i;
    built_ = p;  // a leaf
    frames_.pop_back();
    return;
  }
  fr.R = take_set();
  fr.F = take_set();
  split(fr.p, p, ct_->pows[fr.i + 249], fr.near, nullptr, fr.R, fr.F);
  fr.next = resume::self_child_built;
  const frame self{fr.p, fr.R, fr.F, fr.i - 1};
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
  // node_distance(ct, c, N's point). The child's subtree is q's own leaf or
  // a copy of q's point; the leaf's cache is in the table.
  const sparse_feature* v = fr.N->x[0];
  if (!with_rows_) {
    c->parent_dist = node_distance(ct_, c, v);
  } else if (c == nodes_[fr.q]) {
    c->parent_dist = member_distance<true>(v, entry(fr.p) + kRowSlot, fr.q);
  } else if (c->tmp_dist_node_c == v) {
    c->parent_dist = c->tmp_dist_c;
  } else {
    const double d = rows_.distance(entry(fr.p) + kRowSlot, entry(fr.q) + kRowSlot);
    ++ct_->dist_count;
    c->tmp_dist_c = d;
    c->tmp_dist_node_c = v;
    c->parent_dist = d;
  }
  add_child(fr.N, c);
  if (fr.i > ct_->tree->rt_max_lev) ct_->tree->rt_max_lev = fr.i;
  // Leftovers near N compete for the next child; farther ones go up.
  split(fr.p, fr.N, ct_->pows[fr.i + 250], fr.C, nullptr, fr.F, fr.far);
  fr.P->clear();
  fr.C->clear();
  next_child(f);
}

void tree_builder::next_child(std::size_t f) {
  frame& fr = frames_[f];
  if (fr.F->count() > 0) {
    fr.q = fr.F->back();
    fr.F->pop_back();
    split(fr.q, nodes_[fr.q], ct_->pows[fr.i + 249], fr.F, fr.far, fr.P, fr.C);
    fr.next = resume::child_built;
    const frame child{fr.q, fr.P, fr.C, fr.i - 1};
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
  builder.add_point(first);
  for (int j = 0; j < n; ++j) {
    builder.add_point(near->s[j]);
    members->append(j + 1);
  }
  near->count = 0;

  // The first split computes every point's distance to the first point; done
  // here through the same caches, it tells how high the top must stand
  // without costing a distance more.
  double farthest = 0;
  int bad = 0;
  if (!builder.farthest(members, &farthest, &bad)) {
    failure->message = "cover tree: a distance is not a finite number (point " +
                       std::to_string(builder.node((*members)[bad])->ind[0]) + ")\n";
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
    for (int m = 0; m <= n; ++m) points.emplace_back(builder.node(m)->x[0], builder.node(m)->ind[0]);
    start_build(ct, kTopLevel);
    root = builder.build(members, kTopLevel);
  }
  if (root == nullptr) {
    // With a base below 2 a point can escape a top at 50 even within reach;
    // a top whose radius covers every point places all of them.
    const int top = covering_level(ct, farthest);
    if (!points.empty()) {
      ct->pool_used = 0;
      ct->reps = 0;
      builder.clear_points();
      members->clear();
      for (int m = 0; m <= n; ++m) {
        builder.add_point(new_leaf(ct, points[m].first, points[m].second));
        if (m > 0) members->append(m);
      }
    }
    start_build(ct, top);
    root = builder.build(members, top);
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
