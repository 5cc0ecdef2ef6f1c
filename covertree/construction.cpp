// Batch construction: the whole point set is inserted top down at once.
// The order of the steps fixes which distances are computed, and the
// one-entry node caches make repeated splits around one center free.
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
// Rows are fetched through their member's node, so both go further ahead.
constexpr int kRowAhead = 8;
// Room of a new work set. Small, because a deep tree keeps two or three
// sets open per level (most nearly empty); a set that fills grows by the
// usual 10000 entries.
constexpr int kWorkRoom = 16;
// Sets up to this room are kept for reuse once the frame that used them ends.
constexpr int kKeptRoom = 10000 + kWorkRoom;

inline void prefetch_vector(const ct_node* node) {
  const char* v = reinterpret_cast<const char*>(node->x[0]);
  __builtin_prefetch(v);
  __builtin_prefetch(v + 64);
}

// The points of one build as dense rows, by point id: D values in index
// order (zeros where a point has no element) and the self value. Used when
// every point has finite values at strictly ascending indices: the dot
// product over a row then adds the same products in the same order as the
// sparse walk (an absent element adds q * 0 = +-0 to a sum that starts at
// +0, which changes nothing), so every distance is the same double. The rows
// are also far more compact than the vectors, which the splits stream over.
class point_rows {
 public:
  point_rows(const cover_tree* ct, const ct_node* first, const node_set* near) {
    const svm_settings* s = ct->param;
    if (s == nullptr || (s->kernel_type != LINEAR && s->kernel_type != RBF && s->kernel_type != POLY)) return;
    const long n = near->count + 1L;
    int width = 0;
    long room = 0;
    for (long j = 0; j < n; ++j) {
      const ct_node* leaf = j == 0 ? first : near->s[j - 1];
      const int id = leaf->ind[0];
      if (id < 0 || id >= n) return;
      const sparse_feature* x = leaf->x[0];
      for (int last = 0; x->index > 0; last = x->index, ++x) {
        if (!std::isfinite(x->value) || x->index <= last) return;
        if (x->index > width) width = x->index;
      }
      room += x - leaf->x[0] + 1;
    }
    // room counts elements of 16 bytes, rows entries of 8: the rows may take
    // up to twice the vectors' own room.
    if (width == 0 || n * (width + 1) > 4 * room) return;
    const std::size_t stride = static_cast<std::size_t>(width) + 1;
    std::vector<double> rows(static_cast<std::size_t>(n) * stride, 0.0);
    std::vector<bool> filled(static_cast<std::size_t>(n), false);
    for (long j = 0; j < n; ++j) {
      const ct_node* leaf = j == 0 ? first : near->s[j - 1];
      const int id = leaf->ind[0];
      if (filled[id]) return;  // two leaves of one id: keep to the vectors
      filled[id] = true;
      double* row = rows.data() + id * stride;
      const sparse_feature* x = leaf->x[0];
      for (; x->index > 0; ++x) row[x->index - 1] = x->value;
      row[width] = x->value;  // the self value, in the sentinel
    }
    rows_ = std::move(rows);
    width_ = width;
    kernel_ = s->kernel_type;
    gamma_ = s->gamma;
    coef0_ = s->coef0;
    degree_ = s->degree;
  }

  bool active() const { return width_ > 0; }
  const double* row(const ct_node* node) const {
    return rows_.data() + static_cast<std::size_t>(node->ind[0]) * (width_ + 1);
  }
  void prefetch(const ct_node* node) const {
    const char* r = reinterpret_cast<const char*>(row(node));
    __builtin_prefetch(r);
    __builtin_prefetch(r + 64);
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
  std::vector<double> rows_;
  int width_ = 0;
  int kernel_ = 0;
  double gamma_ = 0;
  double coef0_ = 0;
  int degree_ = 0;
};

// node_distance(ct, node, center->x[0]): the same cache and count, the
// distance from the rows when they serve this build.
inline double build_distance(cover_tree* ct, const point_rows& rows, ct_node* node, const ct_node* center) {
  const sparse_feature* v = center->x[0];
  if (!rows.active() || ct->cache_vec != nullptr) return node_distance(ct, node, v);
  if (node->tmp_dist_node_c == v) return node->tmp_dist_c;
  const double d = rows.distance(rows.row(center), rows.row(node));
  ++ct->dist_count;
  node->tmp_dist_c = d;
  node->tmp_dist_node_c = v;
  return d;
}

// State of one build. The insertion runs on an explicit stack of frames
// instead of the call stack: a tree spans as many levels as its data and
// relaxation ask for (millions with a large -R and spread
// data), far more than a call stack holds. Work sets are recycled instead of
// being allocated for every frame.
class tree_builder {
 public:
  tree_builder(cover_tree* ct, const point_rows& rows) : ct_(ct), rows_(rows) {}
  ~tree_builder() {
    for (node_set* s : spare_) free_node_set(s);
  }

  // Builds the subtree of the point node p at level i over `near`, handing
  // back through `far` what it does not place; returns its top node.
  ct_node* batch_insert(ct_node* p, node_set* near, node_set* far, int i);

  node_set* take_set() {
    if (spare_.empty()) return new_node_set_sized(kWorkRoom, "o", "o->s");
    node_set* s = spare_.back();
    spare_.pop_back();
    return s;
  }
  // A set that grew is freed rather than kept: kept sets would each hold
  // the largest room they ever needed.
  void give_back(node_set* s) {
    if (s->capacity > kKeptRoom) {
      free_node_set(s);
      return;
    }
    s->count = 0;
    spare_.push_back(s);
  }

 private:
  // One pending batch_insert(p, near, far, i). `next` says where it resumes
  // once the subtree it waits for is built.
  enum class resume { start, self_child_built, child_built };
  struct frame {
    ct_node* p;
    node_set* near;
    node_set* far;
    int i;
    resume next = resume::start;
    node_set* R = nullptr;  // points for the self child
    node_set* F = nullptr;  // points that the other children are chosen from
    node_set* P = nullptr;  // points of the child being built
    node_set* C = nullptr;  // candidates that child may leave over
    ct_node* N = nullptr;   // the node of p at level i
  };

  void split(ct_node* center, double r, node_set* s1, node_set* s2, node_set* near,
             node_set* far);
  void split_one(ct_node* center, double r, node_set* set, node_set* near, node_set* far);
  template <bool kRows>
  void split_members(ct_node* center, double r, node_set* set, node_set* near, node_set* far);

  // The steps of a frame between two subtree builds. Each either pushes the
  // frame of the subtree it needs and returns, or finishes the frame: pops
  // it and leaves its top node in `built_`.
  void start(std::size_t f);
  void self_child_built(std::size_t f);
  void child_built(std::size_t f);
  void next_child(std::size_t f);

  cover_tree* ct_;
  const point_rows& rows_;
  std::vector<node_set*> spare_;
  std::vector<frame> frames_;
  ct_node* built_ = nullptr;  // top node of the subtree finished last
};
// Members within r of the center go to `near` (or merge into the center when
// closer than the minimum distance), those within 2r to `far`; the rest stay.
// Members are single-point leaves, visited from the last to the first.
void tree_builder::split_one(ct_node* center, double r, node_set* set, node_set* near,
                             node_set* far) {
  if (rows_.active() && ct_->cache_vec == nullptr)
    split_members<true>(center, r, set, near, far);
  else
    split_members<false>(center, r, set, near, far);
}

template <bool kRows>
void tree_builder::split_members(ct_node* center, double r, node_set* set, node_set* near,
                                 node_set* far) {
  const sparse_feature* c = center->x[0];
  const double* c_row = kRows ? rows_.row(center) : nullptr;
  const double min_dist = ct_->pows[0];
  const double r2 = 2 * r;
  const int ahead = kRows ? kRowAhead : kAhead;
  for (int j = set->count - 1; j >= 0; --j) {
    // Members lie scattered in memory: fetch them ahead of their turn.
    if (j >= 2 * ahead) __builtin_prefetch(set->s[j - 2 * ahead]);
    if (j >= ahead) {
      if (kRows)
        rows_.prefetch(set->s[j - ahead]);
      else
        prefetch_vector(set->s[j - ahead]);
    }
    ct_node* m = set->s[j];
    double d;
    if (!kRows) {
      d = node_distance(ct_, m, c);
    } else if (m->tmp_dist_node_c == c) {  // node_distance's cache, distance from the rows
      d = m->tmp_dist_c;
    } else {
      d = rows_.distance(c_row, rows_.row(m));
      ++ct_->dist_count;
      m->tmp_dist_c = d;
      m->tmp_dist_node_c = c;
    }
    if (d <= r) {
      if (d < min_dist)
        merge_point(ct_, center, m->x[0], m->ind[0]);
      else
        node_set_append(near, m);
      node_set_remove(set, j);
    } else if (d <= r2) {
      node_set_append(far, m);
      node_set_remove(set, j);
    }
  }
}

void tree_builder::split(ct_node* center, double r, node_set* s1, node_set* s2, node_set* near,
                         node_set* far) {
  split_one(center, r, s1, near, far);
  if (s2 != nullptr && s2->count > 0) split_one(center, r, s2, near, far);
}

// The steps below are those of the recursive insertion, in its order: the
// self child's subtree is complete before any other child is chosen, the
// other children are chosen from the end of F, and leftovers go back to the
// level above through `far`. Frames are addressed by position because
// pushing may move them.
ct_node* tree_builder::batch_insert(ct_node* p, node_set* near, node_set* far, int i) {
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
  if (fr.near->count > 0 && ct_->pool_used >= ct_->node_budget) {
    for (int j = 0; j < fr.near->count; ++j) {
      const ct_node* m = fr.near->s[j];
      for (int t = 0; t < m->point_count; ++t) merge_point(ct_, fr.p, m->x[t], m->ind[t]);
    }
    fr.near->count = 0;
    ct_->budget_exceeded = true;
  }
  if (fr.near->count == 0) {
    if (fr.i < ct_->tree->rt_min_lev) ct_->tree->rt_min_lev = fr.i;
    built_ = fr.p;  // a leaf
    frames_.pop_back();
    return;
  }
  fr.R = take_set();
  fr.F = take_set();
  split(fr.p, ct_->pows[fr.i + 249], fr.near, nullptr, fr.R, fr.F);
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
  c->parent_dist = build_distance(ct_, rows_, c, fr.N);
  add_child(fr.N, c);
  if (fr.i > ct_->tree->rt_max_lev) ct_->tree->rt_max_lev = fr.i;
  // Leftovers near N compete for the next child; farther ones go up.
  split(fr.N, ct_->pows[fr.i + 250], fr.C, nullptr, fr.F, fr.far);
  fr.P->count = 0;
  fr.C->count = 0;
  next_child(f);
}

void tree_builder::next_child(std::size_t f) {
  frame& fr = frames_[f];
  if (fr.F->count > 0) {
    ct_node* q = fr.F->s[--fr.F->count];
    split(q, ct_->pows[fr.i + 249], fr.F, fr.far, fr.P, fr.C);
    fr.next = resume::child_built;
    const frame child{q, fr.P, fr.C, fr.i - 1};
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

ct_node* build_at(cover_tree* ct, const point_rows& rows, ct_node* first, node_set* near, int top) {
  start_build(ct, top);
  tree_builder builder(ct, rows);
  node_set* far = builder.take_set();
  ct_node* root = builder.batch_insert(first, near, far, top);
  const bool lost = near->count > 0 || far->count > 0;
  builder.give_back(far);
  return lost ? nullptr : root;
}

}  // namespace

ct_node* build_from_leaves(cover_tree* ct, ct_node* first, node_set* near) {
  read_failure failure;
  ct_node* root = build_from_leaves(ct, first, near, &failure);
  if (root == nullptr) fail_run(failure);
  return root;
}

ct_node* build_from_leaves(cover_tree* ct, ct_node* first, node_set* near, read_failure* failure) {
  // The first split computes every point's distance to the first point; done
  // here through the same caches, it tells how high the top must stand
  // without costing a distance more.
  const point_rows rows(ct, first, near);
  double farthest = 0;
  for (int j = near->count - 1; j >= 0; --j) {
    if (j >= kAhead) prefetch_vector(near->s[j - kAhead]);
    const double d = build_distance(ct, rows, near->s[j], first);
    if (!std::isfinite(d)) {
      failure->message =
          "cover tree: a distance is not a finite number (point " + std::to_string(near->s[j]->ind[0]) + ")\n";
      failure->on_stdout = false;
      return nullptr;
    }
    if (d > farthest) farthest = d;
  }

  // Keep what the rebuild needs: the leaves in their original order.
  std::vector<std::pair<sparse_feature*, int>> points;
  const int n = near->count;
  const double reach = 2 * ct->pows[kTopLevel + 249];
  ct_node* root = nullptr;
  if (farthest <= reach) {
    points.reserve(n + 1);
    points.emplace_back(first->x[0], first->ind[0]);
    for (int j = 0; j < n; ++j) points.emplace_back(near->s[j]->x[0], near->s[j]->ind[0]);
    root = build_at(ct, rows, first, near, kTopLevel);
  }
  if (root == nullptr) {
    // With a base below 2 a point can escape a top at 50 even within reach;
    // a top whose radius covers every point places all of them.
    const int top = covering_level(ct, farthest);
    if (!points.empty()) {
      ct->pool_used = 0;
      ct->reps = 0;
      first = new_leaf(ct, points[0].first, points[0].second);
      near->count = 0;
      for (int j = 1; j <= n; ++j)
        node_set_append(near, new_leaf(ct, points[j].first, points[j].second));
    }
    root = build_at(ct, rows, first, near, top);
  }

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
