#include "local/local_problems.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/exact_knn.h"
#include "covertree/leaf_blocks.h"
#include "covertree/node_pool.h"
#include "covertree/queries.h"
#include "covertree/tree_search.h"
#include "data/alloc.h"
#include "data/interrupt.h"
#include "data/ordered_tasks.h"
#include "data/threads.h"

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

// Fills `candidates` with every point of the `found` leaves the search
// found, each with its leaf's distance; returns their number.
int gather_found(candidate_buffer& candidates, const exact_knn* search, int found) {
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

// The same for the leaves the search finds near `query`.
int gather_candidates(const machine_model* m, candidate_buffer& candidates, const sparse_feature* query,
                      exact_knn* search) {
  return gather_found(candidates, search, search->search(query, m->K));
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

// Orders the first `c` candidates so that the nearest min(K, c) come first
// in rank order; returns that number. Equal distances are ordered by
// training index, so that a run is reproducible without the buffer a stable
// sort would allocate. The order is total, so selecting the nearest K first
// and sorting only them gives the same ranks as sorting every candidate.
int rank_candidates(const machine_model* m, candidate_buffer& candidates, int c) {
  candidate** arr = candidates.entries();
  const auto before = [](const candidate* a, const candidate* b) {
    return a->dist < b->dist || (a->dist == b->dist && a->ind < b->ind);
  };
  // K never exceeds the number of points, so `c` reaches it; the guard only
  // keeps a damaged tree from reading unfilled entries.
  const int count = std::min(m->K, c);
  if (count < c) std::nth_element(arr, arr + count, arr + c, before);
  std::sort(arr, arr + count, before);
  return count;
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
  const int count = rank_candidates(m, candidates, c);
  candidate** arr = candidates.entries();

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

// Centres searched together: their rows are read once for all of them
// (measured at 1,000,000 points: 16 about 5 % faster than 8, 32 within noise).
constexpr int kTogether = 16;

// What one thread of the walk keeps between the centres it searches: its
// exact searches (which keep no distance from one search to the next, so a
// centre's count is the same on any thread after any centres, alone or
// together), room for the candidates, and the points that the centres of
// the block it runs will assign ahead of their commit (marks[i] == block + 1).
struct centre_searcher {
  std::vector<std::unique_ptr<exact_knn>> searches;  // kTogether
  candidate_buffer candidates;
  std::vector<int32_t> marks;

  centre_searcher(const cover_tree* ct, const subtree_bounds* bounds, const leaf_blocks* rows) {
    for (int g = 0; g < kTogether; ++g) searches.push_back(std::make_unique<exact_knn>(ct, bounds, rows));
  }

  // The problem of node's first point, ranked as build_local_problem ranks.
  void find(const machine_model* m, const ct_node* node, found_problem* found) {
    exact_knn& search = *searches[0];
    const int64_t before = search.distances();
    rank_into(m, gather_candidates(m, candidates, node->x()[0], &search), found);
    found->dists = search.distances() - before;
  }

  // The problems of nodes[0..n) (n <= kTogether), found together.
  void find_together(const machine_model* m, const ct_node* const* nodes, int n, found_problem* found) {
    int64_t before[kTogether];
    exact_knn* begun[kTogether];
    int runs = 0;
    for (int g = 0; g < n; ++g) {
      before[g] = searches[g]->distances();
      if (searches[g]->begin(nodes[g]->x()[0], m->K)) begun[runs++] = searches[g].get();
    }
    compute_runs_together(begun, runs);
    for (int g = 0; g < n; ++g) {
      rank_into(m, gather_found(candidates, searches[g].get(), searches[g]->end()), &found[g]);
      found[g].dists = searches[g]->distances() - before[g];
    }
  }

 private:
  void rank_into(const machine_model* m, int c, found_problem* found) {
    const int count = rank_candidates(m, candidates, c);
    candidate** arr = candidates.entries();
    found->ids.resize(count);
    for (int r = 0; r < count; ++r) found->ids[r] = arr[r]->ind;
  }
};

// Creates the problem `found` describes and gives it the points it ranks
// best among the problems so far, as build_local_problem does.
void commit_problem(machine_model* m, const found_problem& found) {
  sample_set* prob = m->points();
  const int count = static_cast<int>(found.ids.size());
  const int p = m->append_problem(count);
  std::copy(found.ids.begin(), found.ids.end(), m->problems[p]->ids);
  const int assignable = std::min(count, m->KP);
  for (int r = 0; r < assignable; ++r) {
    const int idx = found.ids[r];
    if (prob->k_rank[idx] < 0 || r < prob->k_rank[idx]) {
      __atomic_store_n(&prob->k_rank[idx], r, __ATOMIC_RELAXED);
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
  level_walk(machine_model* m, const std::vector<ct_node*>& visits, per_thread<centre_searcher>& searchers,
             const subtree_bounds& bounds, const leaf_blocks& rows)
      : m_(m), visits_(visits), searchers_(searchers), bounds_(bounds), rows_(rows) {}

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
  // Large enough, too, that a block holds several centres to search
  // together (measured at 1,000,000 points: 15 % faster than 64).
  static constexpr int kMaxBlock = 1024;

  centre_searcher& searcher() {
    return searchers_.get([this] { return std::make_unique<centre_searcher>(m_->tree.get(), &bounds_, &rows_); });
  }
  int block_end(int b) const { return std::min(static_cast<int>(visits_.size()), (b + 1) * block_); }

  void run_block(int b) {
    centre_searcher& me = searcher();
    const sample_set* prob = m_->points();
    if (me.marks.size() < static_cast<std::size_t>(prob->count)) me.marks.assign(prob->count, 0);
    const int32_t mark = b + 1;
    std::vector<std::pair<int, found_problem>>& out = found_[b];
    out.clear();
    const auto open = [&](int v) {
      const ct_node* node = visits_[v];
      for (int j = 0; j < node->point_count; ++j) {
        const int idx = node->ind()[j];
        if (me.marks[idx] != mark && __atomic_load_n(&prob->k_rank[idx], __ATOMIC_RELAXED) < 0) return true;
      }
      return false;
    };
    // The next open centres are searched together; one that an earlier of
    // them takes is dropped, so that the block keeps what searching them
    // one by one keeps.
    int at[kTogether];
    const ct_node* nodes[kTogether];
    found_problem found[kTogether];
    for (int v = b * block_; v < block_end(b);) {
      int n = 0;
      for (; v < block_end(b) && n < kTogether; ++v)
        if (open(v)) {
          at[n] = v;
          nodes[n++] = visits_[v];
        }
      if (n == 0) break;
      me.find_together(m_, nodes, n, found);
      for (int g = 0; g < n; ++g) {
        if (g > 0 && !open(at[g])) continue;
        out.emplace_back(at[g], std::move(found[g]));
        const std::vector<int32_t>& ids = out.back().second.ids;
        const std::size_t assignable = std::min<std::size_t>(ids.size(), m_->KP);
        for (std::size_t r = 0; r < assignable; ++r) me.marks[ids[r]] = mark;
      }
    }
  }

  bool commit_block(int b) {
    std::vector<std::pair<int, found_problem>>& ran = found_[b];
    const sample_set* prob = m_->points();
    std::size_t next = 0;
    const auto ran_at = [&](int v) { return next < ran.size() && ran[next].first == v; };
    int at[kTogether];
    const ct_node* nodes[kTogether];
    found_problem late[kTogether];
    for (int v = b * block_; v < block_end(b);) {
      if (ran_at(v)) {
        if (holds_unassigned(prob, visits_[v])) commit(ran[next].second);
        ++next;
        ++v;
        continue;
      }
      if (!holds_unassigned(prob, visits_[v])) {
        ++v;
        continue;
      }
      // Centres the run passed over, searched together up to the next one
      // it searched; each is committed only if it still holds a point with
      // no problem once the earlier ones are, as one by one.
      int n = 0;
      for (; v < block_end(b) && n < kTogether && (n == 0 || !ran_at(v)); ++v)
        if (holds_unassigned(prob, visits_[v])) {
          at[n] = v;
          nodes[n++] = visits_[v];
        }
      searcher().find_together(m_, nodes, n, late);
      for (int g = 0; g < n; ++g)
        if (g == 0 || holds_unassigned(prob, visits_[at[g]])) commit(late[g]);
    }
    std::vector<std::pair<int, found_problem>>().swap(ran);
    return true;
  }

  void commit(const found_problem& found) {
    commit_problem(m_, found);
    dists_ += found.dists;
  }

  machine_model* m_;
  const std::vector<ct_node*>& visits_;
  per_thread<centre_searcher>& searchers_;
  const subtree_bounds& bounds_;
  const leaf_blocks& rows_;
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
void build_level_by_level(machine_model* m, tree_search& search) {
  const cover_tree* ct = m->tree.get();
  const ct_tree* tree = ct->tree;
  candidate_buffer candidates;
  const subtree_bounds bounds = bounds_of(ct, &search.dist_count);
  const leaf_blocks rows = blocks_of(ct, bounds);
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
      search.dist_count += level_walk(m, visits, searchers, bounds, rows).run();
    } else {
      for (std::size_t v = 0; v < visits.size(); ++v) {
        if (v % 64 == 0) check_interrupt();
        build_local_problem(m, search, candidates, visits[v]);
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
