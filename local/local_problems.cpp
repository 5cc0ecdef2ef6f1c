#include "local/local_problems.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/exact_knn.h"
#include "covertree/node_pool.h"
#include "covertree/queries.h"
#include "covertree/tree_search.h"
#include "data/alloc.h"
#include "data/interrupt.h"
#include "data/ordered_tasks.h"
#include "data/threads.h"

namespace {

// Grows the candidate storage to `needed` entries; it never shrinks, so
// after the first large centre no further allocation happens.
void reserve_candidates(cover_tree* ct, int needed) {
  if (needed <= ct->arr_capacity) return;
  ct->arr = realloc_array(ct->arr, needed, "arr");
  ct->ddd = realloc_array(ct->ddd, needed, "ddd");
  for (int i = ct->arr_capacity; i < needed; ++i) ct->arr[i] = alloc_array<candidate>(1, "arr[i]");
  ct->arr_capacity = needed;
}

// Appends an empty problem slot and its model slot; returns its index.
int append_problem(cover_tree* ct, int count) {
  const int p = ct->n_local_probs++;
  ct->l_probs = realloc_array(ct->l_probs, ct->n_local_probs, "l_probs[n_local_probs-1]");
  ct->local_models = realloc_array(ct->local_models, ct->n_local_probs, "local_models");
  local_problem* pr = alloc_array<local_problem>(1, "l_probs[n_local_probs-1]");
  *pr = local_problem{};
  pr->count = count;
  pr->ids = alloc_array<int32_t>(count, "pr->x");
  ct->l_probs[p] = pr;
  ct->local_models[p] = nullptr;
  return p;
}

// The rank a left-over point stores in problem p: its position in the
// problem's sorted list, or KP when the list does not hold it. Either is at
// least 1 (position 0 and every position below KP were assigned), so that
// rank 0 still marks the centres alone.
int left_over_rank(const cover_tree* ct, int p, int idx) {
  const local_problem* pr = ct->l_probs[p];
  for (int m = 0; m < pr->count; ++m)
    if (pr->ids[m] == idx) return m;
  return ct->KP;
}

// Points the level walk left without a problem: only possible when a node
// holds more coincident points than a problem assigns. They join the
// problem of an assigned point coincident with them (its model serves them
// as well as it), at a rank of their own in that problem.
void assign_left_over_coincident(cover_tree* ct) {
  sample_set* prob = ct->tree->prob;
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
      prob->k_rank[idx] = left_over_rank(ct, prob->lpm_ind[idx], idx);
    }
  }
}

// Last resort for a point with no assigned coincident partner: the problem
// where it has its best rank (the first such problem among equal ranks).
void assign_by_best_rank(cover_tree* ct, int idx) {
  sample_set* prob = ct->tree->prob;
  for (int p = 0; p < ct->n_local_probs; ++p) {
    const local_problem* pr = ct->l_probs[p];
    const int limit = prob->k_rank[idx] < 0 ? pr->count : std::min(pr->count, prob->k_rank[idx]);
    for (int m = 0; m < limit; ++m) {
      if (pr->ids[m] != idx) continue;
      prob->k_rank[idx] = m;
      prob->lpm_ind[idx] = p;
      break;
    }
  }
}

void assign_left_over_points(cover_tree* ct) {
  sample_set* prob = ct->tree->prob;
  bool any = false;
  for (int i = 0; i < prob->count && !any; ++i) any = prob->k_rank[i] < 0;
  if (!any || ct->n_local_probs == 0) return;
  assign_left_over_coincident(ct);
  for (int i = 0; i < prob->count; ++i)
    if (prob->k_rank[i] < 0) assign_by_best_rank(ct, i);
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

problem_set::problem_set(const cover_tree* ct, int p, int extra_room) {
  const local_problem* pr = ct->l_probs[p];
  const sample_set* prob = ct->tree->prob;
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

namespace {

// Fills ct->arr and ct->ddd with every point of the leaves the search found
// near `query`, each with its leaf's distance; returns their number.
int gather_candidates(cover_tree* ct, const sparse_feature* query, exact_knn* search) {
  const int found = search->search(query, ct->K);
  int total = 0;
  for (int r = 0; r < found; ++r) total += search->leaf(r)->point_count;
  reserve_candidates(ct, total);
  int c = 0;
  for (int r = 0; r < found; ++r) {
    const ct_node* near = search->leaf(r);
    const double d = search->distance(r);
    for (int j = 0; j < near->point_count; ++j, ++c) {
      candidate* cand = ct->arr[c];
      cand->dist = d;
      cand->ind = near->ind()[j];
      ct->ddd[c] = d;
    }
  }
  return c;
}

// The same from the tree's own level search, for the kernels the exact
// search's bounds do not serve.
int gather_candidates(cover_tree* ct, tree_search& search, sparse_feature* query) {
  const node_set* found = knn_candidates(*ct, search, query, ct->K);
  const int n_found = found ? std::max(found->count, 0) : 0;

  int total = 0;
  for (int r = 0; r < n_found; ++r) total += found->s[r]->point_count;
  reserve_candidates(ct, total);

  int c = 0;
  for (int r = 0; r < n_found; ++r) {
    ct_node* near = found->s[r];
    const double d = search_distance(*ct, search, near, query);
    for (int j = 0; j < near->point_count; ++j, ++c) {
      candidate* cand = ct->arr[c];
      cand->dist = d;
      cand->ind = near->ind()[j];
      ct->ddd[c] = d;
    }
  }
  return c;
}

}  // namespace

void build_local_problem(cover_tree* ct, tree_search& search, ct_node* node, exact_knn* exact) {
  sample_set* prob = ct->tree->prob;
  bool unassigned = false;
  for (int j = 0; j < node->point_count && !unassigned; ++j) unassigned = prob->k_rank[node->ind()[j]] < 0;
  if (!unassigned) return;

  sparse_feature* query = node->x()[0];
  int c;
  if (exact != nullptr) {
    const int64_t before = exact->distances();
    c = gather_candidates(ct, query, exact);
    search.dist_count += exact->distances() - before;
  } else {
    c = gather_candidates(ct, search, query);
  }
  // Equal distances are ordered by training index, so that a run is
  // reproducible without the buffer a stable sort would allocate. The order
  // is total, so selecting the nearest K first and sorting only them gives
  // the same ranks as sorting every candidate.
  const auto before = [](const candidate* a, const candidate* b) {
    return a->dist < b->dist || (a->dist == b->dist && a->ind < b->ind);
  };
  // K never exceeds the number of points, so `c` reaches it; the guard only
  // keeps a damaged tree from reading unfilled entries.
  const int count = std::min(ct->K, c);
  if (count < c) std::nth_element(ct->arr, ct->arr + count, ct->arr + c, before);
  std::sort(ct->arr, ct->arr + count, before);

  const int p = append_problem(ct, count);
  local_problem* pr = ct->l_probs[p];
  for (int m = 0; m < count; ++m) pr->ids[m] = ct->arr[m]->ind;
  const int assignable = std::min(count, ct->KP);
  for (int m = 0; m < assignable; ++m) {
    const int idx = ct->arr[m]->ind;
    if (prob->k_rank[idx] < 0 || m < prob->k_rank[idx]) {
      prob->k_rank[idx] = m;
      prob->lpm_ind[idx] = p;
    }
  }
}

namespace {

// Whether some point of node has no problem yet. Reads the ranks as the
// walk's commits write them: a search run ahead may read while a commit
// writes, and a rank only ever goes from -1 to a rank.
bool holds_unassigned(const sample_set* prob, const ct_node* node) {
  for (int j = 0; j < node->point_count; ++j)
    if (__atomic_load_n(&prob->k_rank[node->ind()[j]], __ATOMIC_RELAXED) < 0) return true;
  return false;
}

// A centre's problem as its search found it: the (at most K) nearest
// training points in rank order, and the distances the search computed.
struct found_problem {
  std::vector<int32_t> ids;
  int64_t dists = 0;
};

// What one thread of the walk keeps between the centres it searches: its
// exact search (which keeps no distance from one search to the next, so a
// centre's count is the same on any thread after any centres), room for
// the candidates, and the points that the centres of the block it runs
// will assign ahead of their commit (marks[i] == block + 1).
struct centre_searcher {
  exact_knn search;
  std::vector<candidate> cands;
  std::vector<int32_t> marks;

  centre_searcher(const cover_tree* ct, const subtree_bounds* bounds) : search(ct, bounds) {}

  // The problem of node's first point, ranked as build_local_problem ranks.
  void find(const cover_tree& ct, const ct_node* node, found_problem* found) {
    const int64_t before = search.distances();
    const int leaves = search.search(node->x()[0], ct.K);
    cands.clear();
    for (int r = 0; r < leaves; ++r) {
      const ct_node* near = search.leaf(r);
      for (int j = 0; j < near->point_count; ++j) cands.push_back(candidate{search.distance(r), near->ind()[j]});
    }
    const int count = std::min<int>(ct.K, static_cast<int>(cands.size()));
    const auto before_in_rank = [](const candidate& a, const candidate& b) {
      return a.dist < b.dist || (a.dist == b.dist && a.ind < b.ind);
    };
    if (count < static_cast<int>(cands.size()))
      std::nth_element(cands.begin(), cands.begin() + count, cands.end(), before_in_rank);
    std::sort(cands.begin(), cands.begin() + count, before_in_rank);
    found->ids.resize(count);
    for (int m = 0; m < count; ++m) found->ids[m] = cands[m].ind;
    found->dists = search.distances() - before;
  }
};

// Creates the problem `found` describes and gives it the points it ranks
// best among the problems so far, as build_local_problem does.
void commit_problem(cover_tree* ct, const found_problem& found) {
  sample_set* prob = ct->tree->prob;
  const int count = static_cast<int>(found.ids.size());
  const int p = append_problem(ct, count);
  std::copy(found.ids.begin(), found.ids.end(), ct->l_probs[p]->ids);
  const int assignable = std::min(count, ct->KP);
  for (int m = 0; m < assignable; ++m) {
    const int idx = found.ids[m];
    if (prob->k_rank[idx] < 0 || m < prob->k_rank[idx]) {
      __atomic_store_n(&prob->k_rank[idx], m, __ATOMIC_RELAXED);
      prob->lpm_ind[idx] = p;
    }
  }
}

// The centres of one level, in walk order, visited in blocks of consecutive
// nodes on every thread. A block's run searches each of its nodes that
// holds a point that neither a committed problem nor an earlier centre of
// the block takes; its commit, in walk order, decides each node again on
// the committed state, exactly as the one-thread walk decides: a node whose
// points got assigned meanwhile is dropped (its search wasted), a node the
// run passed over is searched there.
class level_walk {
 public:
  level_walk(cover_tree* ct, const std::vector<ct_node*>& visits, per_thread<centre_searcher>& searchers,
             const subtree_bounds& bounds)
      : ct_(ct), visits_(visits), searchers_(searchers), bounds_(bounds) {}

  // Builds the level's problems; returns the distances their searches took.
  int64_t run() {
    const int n = static_cast<int>(visits_.size());
    // Blocks small enough that every thread has several, large enough that
    // neighbouring centres (which share points) mostly fall in one.
    block_ = std::max(1, std::min(kMaxBlock, n / (8 * loop_threads(n))));
    const int blocks = (n + block_ - 1) / block_;
    found_.assign(blocks, {});
    run_ordered_tasks(
        blocks, {}, [this](int b) { run_block(b); }, [this](int b) { return commit_block(b); });
    return dists_;
  }

 private:
  static constexpr int kMaxBlock = 64;

  centre_searcher& searcher() {
    return searchers_.get([this] { return std::make_unique<centre_searcher>(ct_, &bounds_); });
  }
  int block_end(int b) const { return std::min(static_cast<int>(visits_.size()), (b + 1) * block_); }

  void run_block(int b) {
    centre_searcher& me = searcher();
    const sample_set* prob = ct_->tree->prob;
    if (me.marks.size() < static_cast<std::size_t>(prob->count)) me.marks.assign(prob->count, 0);
    const int32_t mark = b + 1;
    std::vector<std::pair<int, found_problem>>& out = found_[b];
    out.clear();
    for (int v = b * block_; v < block_end(b); ++v) {
      const ct_node* node = visits_[v];
      bool open = false;
      for (int j = 0; j < node->point_count && !open; ++j) {
        const int idx = node->ind()[j];
        open = me.marks[idx] != mark && __atomic_load_n(&prob->k_rank[idx], __ATOMIC_RELAXED) < 0;
      }
      if (!open) continue;
      out.emplace_back(v, found_problem{});
      me.find(*ct_, node, &out.back().second);
      const std::vector<int32_t>& ids = out.back().second.ids;
      const std::size_t assignable = std::min<std::size_t>(ids.size(), ct_->KP);
      for (std::size_t m = 0; m < assignable; ++m) me.marks[ids[m]] = mark;
    }
  }

  bool commit_block(int b) {
    std::vector<std::pair<int, found_problem>>& ran = found_[b];
    std::size_t next = 0;
    for (int v = b * block_; v < block_end(b); ++v) {
      found_problem* found = next < ran.size() && ran[next].first == v ? &ran[next++].second : nullptr;
      if (!holds_unassigned(ct_->tree->prob, visits_[v])) continue;
      found_problem late;
      if (found == nullptr) {
        searcher().find(*ct_, visits_[v], &late);
        found = &late;
      }
      commit_problem(ct_, *found);
      dists_ += found->dists;
    }
    std::vector<std::pair<int, found_problem>>().swap(ran);
    return true;
  }

  cover_tree* ct_;
  const std::vector<ct_node*>& visits_;
  per_thread<centre_searcher>& searchers_;
  const subtree_bounds& bounds_;
  int block_ = 1;
  // Per block: the centres its run searched (visit index, what it found).
  std::vector<std::vector<std::pair<int, found_problem>>> found_;
  int64_t dists_ = 0;
};

// Builds the problems of the nodes level by level from the search start,
// each level in the order of its parents and their children. A level's
// nodes are the children of the inner (non-leaf) nodes of the level above,
// so only the inner nodes are kept between levels. With the exact search,
// whose counts do not depend on the searches before, each level's centres
// are searched ahead on every thread (level_walk); the tree's level search
// shares one cache across the walk and visits them one by one.
void build_level_by_level(cover_tree* ct, tree_search& search) {
  const ct_tree* tree = ct->tree;
  const subtree_bounds bounds = bounds_of(ct, &search.dist_count);
  per_thread<centre_searcher> searchers(thread_count());
  node_id_list inner_a("csi->s"), inner_b("csmi->s");
  node_id_list* parents = &inner_a;  // inner nodes of the level above
  node_id_list* inner = &inner_b;    // inner nodes of the level being visited
  std::vector<ct_node*> visits;      // nodes of the level being visited
  // A tree without a branching node has its search start below its finest
  // level; it is still visited once.
  for (int level = tree->rt_max_lev; level >= tree->rt_min_lev || level == tree->rt_max_lev;
       --level) {
    visits.clear();
    if (level == tree->rt_max_lev) visits.push_back(tree->tmp_root->s[0]);
    for (int i = 0; i < parents->count(); ++i) {
      ct_node* node = ct->node_of((*parents)[i]);
      for (int c = 0; c < node->n_children; ++c) visits.push_back(node->children()[c]);
    }
    if (bounds.usable) {
      search.dist_count += level_walk(ct, visits, searchers, bounds).run();
    } else {
      for (std::size_t v = 0; v < visits.size(); ++v) {
        if (v % 64 == 0) check_interrupt();
        build_local_problem(ct, search, visits[v]);
      }
    }
    inner->clear();
    int below = 0;  // nodes of the level below
    for (const ct_node* node : visits) {
      if (is_leaf(node)) continue;
      inner->append(node->id);
      below += node->n_children;
    }
    if (!ct->silent)
      std::printf("createLocalProbs: level %d [max %d min %d] (%d nodes %d local probs) ------------- \n",
                  level, tree->rt_max_lev, tree->rt_min_lev, below, ct->n_local_probs);
    std::swap(parents, inner);
  }
}

}  // namespace

void createLocalProbs(cover_tree* ct, tree_search& search) {
  ct_tree* tree = ct->tree;
  if (tree == nullptr || tree->prob == nullptr) return;
  if (ct->K > tree->prob->count) ct->K = tree->prob->count;
  if (ct->KP < 1) ct->KP = 1;

  const int probs_before = ct->n_local_probs;
  const int64_t dists_before = search.dist_count;
  if (!ct->silent) std::printf("\n--- START CALC LOCAL PROBS ---\n");

  if (tree->tmp_root->count == 1) {
    build_level_by_level(ct, search);
    assign_left_over_points(ct);
  }

  if (!ct->silent) {
    std::printf("\n--- CALC LOCAL PROBS ---\n");
    std::printf("Built %d local probs [total %d] [k = %d, kp = %d]\n", ct->n_local_probs - probs_before,
                ct->n_local_probs, ct->K, ct->KP);
    std::printf("Calculated dists %lld [total %lld]\n", static_cast<long long>(search.dist_count - dists_before),
                static_cast<long long>(ct->dist_count + search.dist_count));
    std::printf("--- ---------------- ---\n");
  }
}
