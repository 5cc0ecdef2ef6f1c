#include "local/local_problems.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "covertree/cover_tree.h"
#include "covertree/exact_knn.h"
#include "covertree/node_pool.h"
#include "covertree/queries.h"
#include "covertree/tree_search.h"
#include "data/alloc.h"
#include "data/interrupt.h"

namespace {

// The rank a left-over point stores in problem p: its position in the
// problem's sorted list, or KP when the list does not hold it. Either is at
// least 1 (position 0 and every position below KP were assigned), so that
// rank 0 still marks the centres alone.
int left_over_rank(const machine_model* m, int p, int idx) {
  const local_problem* pr = m->problems[p];
  for (int m = 0; m < pr->count; ++m)
    if (pr->ids[m] == idx) return m;
  return m->KP;
}

// Points the level walk left without a problem: only possible when a node
// holds more coincident points than a problem assigns. They join the
// problem of an assigned point coincident with them (its model serves them
// as well as it), at a rank of their own in that problem.
void assign_left_over_coincident(machine_model* m) {
  sample_set* prob = m->points();
  const cover_tree* ct = m->tree.get();
  for (int n = 0; n < ct->pool_used; ++n) {
    const ct_node* node = ct->nodes[n];
    if (node->point_count < 2) continue;
    int partner = -1;
    for (int j = 0; j < node->point_count; ++j) {
      const int idx = node->ind()[j];
      if (prob->k_rank[idx] >= 0 && (partner < 0 || prob->k_rank[idx] < prob->k_rank[partner]))
        partner = idx;
    }
    if (partner < 0) continue;
    for (int j = 0; j < node->point_count; ++j) {
      const int idx = node->ind()[j];
      if (prob->k_rank[idx] >= 0) continue;
      prob->lpm_ind[idx] = prob->lpm_ind[partner];
      prob->k_rank[idx] = left_over_rank(m, prob->lpm_ind[idx], idx);
    }
  }
}

// Last resort for a point with no assigned coincident partner: the problem
// where it has its best rank (the first such problem among equal ranks).
void assign_by_best_rank(machine_model* m, int idx) {
  sample_set* prob = m->points();
  for (int p = 0; p < m->n_local_probs; ++p) {
    const local_problem* pr = m->problems[p];
    const int limit = prob->k_rank[idx] < 0 ? pr->count : std::min(pr->count, prob->k_rank[idx]);
    for (int m = 0; m < limit; ++m) {
      if (pr->ids[m] != idx) continue;
      prob->k_rank[idx] = m;
      prob->lpm_ind[idx] = p;
      break;
    }
  }
}

void assign_left_over_points(machine_model* m) {
  sample_set* prob = m->points();
  bool any = false;
  for (int i = 0; i < prob->count && !any; ++i) any = prob->k_rank[i] < 0;
  if (!any || m->n_local_probs == 0) return;
  assign_left_over_coincident(m);
  for (int i = 0; i < prob->count; ++i)
    if (prob->k_rank[i] < 0) assign_by_best_rank(m, i);
}

// Node ids in the order of the walk. Grows in steps of 10000 entries and
// never shrinks, like a node set, at half its room per entry; the tree's
// tree gives the node of an id (node_of).
class node_id_list {
 public:
  explicit node_id_list(const char* label) : label_(label) {}
  ~node_id_list() { std::free(ids_); }
  node_id_list(const node_id_list&) = delete;
  node_id_list& operator=(const node_id_list&) = delete;

  void append(int32_t id) {
    if (count_ == capacity_) {
      capacity_ += kStep;
      ids_ = realloc_array(ids_, capacity_, label_);
    }
    ids_[count_++] = id;
  }
  void clear() { count_ = 0; }
  int count() const { return count_; }
  int32_t operator[](int i) const { return ids_[i]; }

 private:
  static constexpr int kStep = 10000;
  const char* label_;
  int32_t* ids_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
};

}  // namespace

problem_set::problem_set(const machine_model* m, int p, int extra_room) {
  const local_problem* pr = m->problems[p];
  const sample_set* prob = m->points();
  room_ = pr->count + extra_room;
  set_.x = alloc_array<sparse_feature*>(room_, "pr->x");
  set_.y = alloc_array<double>(room_, "pr->y");
  for (int m = 0; m < pr->count; ++m) {
    set_.x[m] = prob->x[pr->ids[m]];
    set_.y[m] = prob->y[pr->ids[m]];
  }
  set_.count = pr->count;
}

problem_set::problem_set(problem_set&& other) noexcept : set_(other.set_), room_(other.room_) {
  other.set_ = sample_set{};
  other.room_ = 0;
}

problem_set::~problem_set() {
  std::free(set_.x);
  std::free(set_.y);
}

void problem_set::append(sparse_feature* x, double y) {
  if (set_.count >= room_) std::abort();  // the room is the caller's promise
  set_.x[set_.count] = x;
  set_.y[set_.count] = y;
  ++set_.count;
}

candidate_buffer::~candidate_buffer() {
  for (int i = 0; i < capacity_; ++i) std::free(entries_[i]);
  std::free(entries_);
  std::free(distances_);
}

void candidate_buffer::reserve(int needed) {
  if (needed <= capacity_) return;
  entries_ = realloc_array(entries_, needed, "arr");
  distances_ = realloc_array(distances_, needed, "ddd");
  for (int i = capacity_; i < needed; ++i) entries_[i] = alloc_array<candidate>(1, "arr[i]");
  capacity_ = needed;
}

namespace {

// Fills `candidates` with every point of the leaves the search found near
// `query`, each with its leaf's distance; returns their number.
int gather_candidates(const machine_model* m, candidate_buffer& candidates, const sparse_feature* query,
                      exact_knn* search) {
  const int found = search->search(query, m->K);
  int total = 0;
  for (int r = 0; r < found; ++r) total += search->leaf(r)->point_count;
  candidates.reserve(total);
  candidate** arr = candidates.entries();
  double* dists = candidates.distances();
  int c = 0;
  for (int r = 0; r < found; ++r) {
    const ct_node* near = search->leaf(r);
    const double d = search->distance(r);
    for (int j = 0; j < near->point_count; ++j, ++c) {
      candidate* cand = arr[c];
      cand->dist = d;
      cand->ind = near->ind()[j];
      dists[c] = d;
    }
  }
  return c;
}

// The same from the tree's own level search, for the kernels the exact
// search's bounds do not serve.
int gather_candidates(const machine_model* m, candidate_buffer& candidates, tree_search& search,
                      sparse_feature* query) {
  const cover_tree& ct = *m->tree;
  const node_set* found = knn_candidates(ct, search, query, m->K);
  const int n_found = found ? std::max(found->count, 0) : 0;

  int total = 0;
  for (int r = 0; r < n_found; ++r) total += found->s[r]->point_count;
  candidates.reserve(total);
  candidate** arr = candidates.entries();
  double* dists = candidates.distances();

  int c = 0;
  for (int r = 0; r < n_found; ++r) {
    ct_node* near = found->s[r];
    const double d = search_distance(ct, search, near, query);
    for (int j = 0; j < near->point_count; ++j, ++c) {
      candidate* cand = arr[c];
      cand->dist = d;
      cand->ind = near->ind()[j];
      dists[c] = d;
    }
  }
  return c;
}

}  // namespace

void build_local_problem(machine_model* m, tree_search& search, candidate_buffer& candidates,
                         ct_node* node, exact_knn* exact) {
  sample_set* prob = m->points();
  bool unassigned = false;
  for (int j = 0; j < node->point_count && !unassigned; ++j) unassigned = prob->k_rank[node->ind()[j]] < 0;
  if (!unassigned) return;

  sparse_feature* query = node->x()[0];
  int c;
  if (exact != nullptr) {
    const int64_t before = exact->distances();
    c = gather_candidates(m, candidates, query, exact);
    search.dist_count += exact->distances() - before;
  } else {
    c = gather_candidates(m, candidates, search, query);
  }
  candidate** arr = candidates.entries();
  // Equal distances are ordered by training index, so that a run is
  // reproducible without the buffer a stable sort would allocate. The order
  // is total, so selecting the nearest K first and sorting only them gives
  // the same ranks as sorting every candidate.
  const auto before = [](const candidate* a, const candidate* b) {
    return a->dist < b->dist || (a->dist == b->dist && a->ind < b->ind);
  };
  // K never exceeds the number of points, so `c` reaches it; the guard only
  // keeps a damaged tree from reading unfilled entries.
  const int count = std::min(m->K, c);
  if (count < c) std::nth_element(arr, arr + count, arr + c, before);
  std::sort(arr, arr + count, before);

  const int p = m->append_problem(count);
  local_problem* pr = m->problems[p];
  for (int r = 0; r < count; ++r) pr->ids[r] = arr[r]->ind;
  const int assignable = std::min(count, m->KP);
  for (int r = 0; r < assignable; ++r) {
    const int idx = arr[r]->ind;
    if (prob->k_rank[idx] < 0 || r < prob->k_rank[idx]) {
      prob->k_rank[idx] = r;
      prob->lpm_ind[idx] = p;
    }
  }
}

namespace {

// Builds the problems of the nodes level by level from the search start,
// each level in the order of its parents and their children. A level's
// nodes are the children of the inner (non-leaf) nodes of the level above,
// so only the inner nodes are kept: the widest levels are mostly leaves.
void build_level_by_level(machine_model* m, tree_search& search) {
  const cover_tree* ct = m->tree.get();
  const ct_tree* tree = ct->tree;
  candidate_buffer candidates;
  const subtree_bounds bounds = bounds_of(ct, &search.dist_count);
  exact_knn exact_search(ct, &bounds);
  exact_knn* exact = bounds.usable ? &exact_search : nullptr;
  node_id_list inner_a("csi->s"), inner_b("csmi->s");
  node_id_list* parents = &inner_a;  // inner nodes of the level above
  node_id_list* inner = &inner_b;    // inner nodes of the level being visited
  int below = 0;                     // nodes of the level below
  auto visit = [&](ct_node* node) {
    build_local_problem(m, search, candidates, node, exact);
    if (is_leaf(node)) return;
    inner->append(node->id);
    below += node->n_children;
  };
  // A tree without a branching node has its search start below its finest
  // level; it is still visited once.
  for (int level = tree->rt_max_lev; level >= tree->rt_min_lev || level == tree->rt_max_lev;
       --level) {
    inner->clear();
    below = 0;
    if (level == tree->rt_max_lev) visit(tree->tmp_root->s[0]);
    for (int i = 0; i < parents->count(); ++i) {
      check_interrupt();
      ct_node* node = ct->node_of((*parents)[i]);
      for (int c = 0; c < node->n_children; ++c) visit(node->children()[c]);
    }
    if (!ct->silent)
      std::printf("createLocalProbs: level %d [max %d min %d] (%d nodes %d local probs) ------------- \n",
                  level, tree->rt_max_lev, tree->rt_min_lev, below, m->n_local_probs);
    std::swap(parents, inner);
  }
}

}  // namespace

void createLocalProbs(machine_model* m, tree_search& search) {
  const cover_tree* ct = m->tree.get();
  const ct_tree* tree = ct->tree;
  if (tree == nullptr || tree->prob == nullptr) return;
  if (m->K > tree->prob->count) m->K = tree->prob->count;
  if (m->KP < 1) m->KP = 1;

  const int probs_before = m->n_local_probs;
  const int64_t dists_before = search.dist_count;
  if (!ct->silent) std::printf("\n--- START CALC LOCAL PROBS ---\n");

  if (tree->tmp_root->count == 1) {
    build_level_by_level(m, search);
    assign_left_over_points(m);
  }

  if (!ct->silent) {
    std::printf("\n--- CALC LOCAL PROBS ---\n");
    std::printf("Built %d local probs [total %d] [k = %d, kp = %d]\n", m->n_local_probs - probs_before,
                m->n_local_probs, m->K, m->KP);
    std::printf("Calculated dists %lld [total %lld]\n", static_cast<long long>(search.dist_count - dists_before),
                static_cast<long long>(ct->dist_count + search.dist_count));
    std::printf("--- ---------------- ---\n");
  }
}
