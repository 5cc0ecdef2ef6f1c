// Batch construction: the whole point set is inserted top down at once.
// The order of the steps fixes which distances are computed, and the
// one-entry node caches make repeated splits around one center free.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/node_pool.h"
#include "data/alloc.h"
#include "data/kernel.h"
#include "data/read_failure.h"

namespace {

constexpr int kTopLevel = 50;
constexpr int kAhead = 4;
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

// State of one build. The insertion runs on an explicit stack of frames
// instead of the call stack: a tree spans as many levels as its data and
// relaxation ask for (millions with a large -R and spread
// data), far more than a call stack holds. Work sets are recycled instead of
// being allocated for every frame.
class tree_builder {
 public:
  explicit tree_builder(cover_tree* ct) : ct_(ct) {}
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

  // The steps of a frame between two subtree builds. Each either pushes the
  // frame of the subtree it needs and returns, or finishes the frame: pops
  // it and leaves its top node in `built_`.
  void start(std::size_t f);
  void self_child_built(std::size_t f);
  void child_built(std::size_t f);
  void next_child(std::size_t f);

  cover_tree* ct_;
  std::vector<node_set*> spare_;
  std::vector<frame> frames_;
  ct_node* built_ = nullptr;  // top node of the subtree finished last
};
// Members within r of the center go to `near` (or merge into the center when
// closer than the minimum distance), those within 2r to `far`; the rest stay.
// Members are single-point leaves, visited from the last to the first.
void tree_builder::split_one(ct_node* center, double r, node_set* set, node_set* near,
                             node_set* far) {
  const sparse_feature* c = center->x[0];
  const double min_dist = ct_->pows[0];
  const double r2 = 2 * r;
  for (int j = set->count - 1; j >= 0; --j) {
    // Members lie scattered in memory: fetch them ahead of their turn.
    if (j >= 2 * kAhead) __builtin_prefetch(set->s[j - 2 * kAhead]);
    if (j >= kAhead) prefetch_vector(set->s[j - kAhead]);
    ct_node* m = set->s[j];
    const double d = node_distance(ct_, m, c);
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
  c->parent_dist = node_distance(ct_, c, fr.N->x[0]);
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

ct_node* build_at(cover_tree* ct, ct_node* first, node_set* near, int top) {
  start_build(ct, top);
  tree_builder builder(ct);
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
  double farthest = 0;
  for (int j = near->count - 1; j >= 0; --j) {
    if (j >= kAhead) prefetch_vector(near->s[j - kAhead]);
    const double d = node_distance(ct, near->s[j], first->x[0]);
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
    root = build_at(ct, first, near, kTopLevel);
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
    root = build_at(ct, first, near, top);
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
