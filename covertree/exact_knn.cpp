#include "covertree/exact_knn.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "covertree/cover_tree.h"
#include "covertree/node_pool.h"
#include "data/kernel.h"

namespace {

// Parents of the kept set whose refs and children are fetched ahead of
// their turn; the walk is otherwise bound by memory.
constexpr int kRefsAhead = 4;
constexpr int kRowsAhead = 2;
// Cells of a run whose rows are fetched ahead of their turn: the memory's
// latency is several cells' computing.
constexpr std::size_t kCellsAhead = 6;

// The smallest t with points(u <= t) >= k over a[0..n), which must hold at
// least k points; reorders a. A three-way quickselect on u carrying the
// point counts, with the middle entry as pivot: linear on average.
double weighted_select(std::pair<double, int32_t>* a, int n, int64_t k) {
  int lo = 0, hi = n;
  for (;;) {
    const double pivot = a[lo + (hi - lo) / 2].first;
    // [lo, lt) < pivot, [lt, gt) == pivot, [gt, hi) > pivot.
    int lt = lo, gt = hi, j = lo;
    int64_t below = 0, equal = 0;
    while (j < gt) {
      const double u = a[j].first;
      if (u < pivot) {
        below += a[j].second;
        std::swap(a[lt++], a[j++]);
      } else if (u > pivot) {
        std::swap(a[j], a[--gt]);
      } else {
        equal += a[j].second;
        ++j;
      }
    }
    if (below >= k) {
      hi = lt;
    } else if (below + equal >= k) {
      return pivot;
    } else {
      k -= below + equal;
      lo = gt;
    }
  }
}

}  // namespace

exact_knn::exact_knn(const cover_tree* ct, const subtree_bounds* bounds, const leaf_blocks* rows,
                     int32_t scan_leaves)
    : ct_(ct), bounds_(bounds), rows_(rows != nullptr && rows->width > 0 ? rows : nullptr),
      scan_leaves_(std::max(scan_leaves, rows_ != nullptr ? rows_->cell_leaves : 1)) {}

// The dense form of v for the rows: its elements of index <= D, which must be
// finite and strictly ascending for the rows to give exactly the sparse
// walk's sum; otherwise the search reads the vectors.
void exact_knn::load_dense_query(const sparse_feature* v) {
  q_dense_ = false;
  q_index_.clear();
  q_value_.clear();
  const int width = ct_->dense_width;
  if (width == 0 || ct_->child_rows == nullptr) return;
  for (int last = 0; v->index > 0; last = v->index, ++v) {
    if (v->index <= last) return;
    if (v->index > width) continue;
    if (!std::isfinite(v->value)) return;
    q_index_.push_back(v->index - 1);
    q_value_.push_back(v->value);
  }
  q_self_ = v->value;
  q_dense_ = true;
  q_runs_ = rows_ != nullptr && rows_->width == width;
}

// tree_distance(v, node's point): from the dense row the same products in the
// same order, then the same formula.
double exact_knn::point_distance(const entry& e, const sparse_feature* v) {
  ++distances_;
  if (q_dense_ && e.row >= 0) {
    const int width = ct_->dense_width;
    const double* row = ct_->child_rows + static_cast<long>(e.row) * (width + 1);
    double dot = 0;
    const int n = static_cast<int>(q_index_.size());
    for (int k = 0; k < n; ++k) dot += q_value_[k] * row[q_index_[k]];
    const double t = q_self_ + row[width] - 2 * dot;
    return t > 0 ? std::sqrt(t) : 0;
  }
  return tree_distance(v, e.node->x()[0], *ct_->param);
}

double exact_knn::smallest_covering(int k) {
  select_.clear();
  int64_t total = 0;
  for (const std::vector<entry>* kept : {&next_, &runs_})
    for (const entry& e : *kept) {
      select_.emplace_back(e.upper, e.points);
      total += e.points;
    }
  if (total < k) return std::numeric_limits<double>::infinity();
  return weighted_select(select_.data(), static_cast<int>(select_.size()), k);
}

int exact_knn::search(const sparse_feature* v, int k) {
  if (begin(v, k)) {
    exact_knn* self = this;
    compute_runs_together(&self, 1);
  }
  return end();
}

bool exact_knn::begin(const sparse_feature* v, int k) {
  found_.clear();
  runs_.clear();
  pending_ = false;
  const ct_tree* tree = ct_->tree;
  if (tree == nullptr || tree->tmp_root == nullptr || tree->tmp_root->count == 0) return false;
  ct_node* start = tree->tmp_root->s[0];
  entry first{start, 0, 0, 0, bounds_->node[start->id].points, start->id, -1, is_leaf(start), false};
  first.dist = point_distance(first, v);
  // Without any branching every point is coincident with the top node's.
  if (tree->rt_max_lev < tree->rt_min_lev) {
    first.leaf = true;
    found_.push_back(first);
    return false;
  }
  if (k < 1) k = 1;
  k_ = k;
  load_dense_query(v);
  const sparse_feature* end = v + vector_length(v);
  error_ = 2 * pair_error(std::max(bounds_->largest_length, static_cast<int32_t>(end - v)),
                          std::max(bounds_->largest_self, end->value));
  bound(&first);
  found_.push_back(first);
  limit_ = std::numeric_limits<double>::infinity();
  walk(v, k, &limit_);
  if (runs_.empty()) return false;
  start_runs();
  pending_ = true;
  return true;
}

int exact_knn::end() {
  if (pending_) {
    pending_ = false;
    if (run_points_ >= k_) limit_ = std::min(limit_, kth_of_run_leaves(k_));
    found_.clear();
    for (const run_leaf& l : run_leaves_) {
      if (l.dist > limit_) continue;
      const ct_node* leaf = bounds_->leaf_order[l.at];
      found_.push_back(entry{leaf, l.dist, l.dist, l.dist, l.points, leaf->id, -1, true, false});
    }
  }
  return static_cast<int>(found_.size());
}

void exact_knn::bound(entry* e) const {
  const subtree_bound& b = bounds_->node[e->id];
  e->points = b.points;
  const double r = e->leaf ? 0 : b.reach + error_;
  e->lower = e->dist - r;
  e->upper = e->dist + r;
  e->run = q_runs_ && !e->leaf && b.leaves <= scan_leaves_;
}

// Level by level until only leaves and runs are kept; the runs go to runs_.
void exact_knn::walk(const sparse_feature* v, int k, double* limit) {
  bool inner = !found_[0].leaf && !found_[0].run;
  if (found_[0].run) {
    runs_.push_back(found_[0]);
    found_.clear();
  }
  while (inner) {
    next_.clear();
    const int count = static_cast<int>(found_.size());
    for (int j = 0; j < count; ++j) {
      if (j + kRefsAhead < count && !found_[j + kRefsAhead].leaf) {
        const ct_node* ahead = found_[j + kRefsAhead].node;
        if (const child_ref* refs = refs_of(ct_, ahead)) __builtin_prefetch(refs);
      }
      if (j + kRowsAhead < count && !found_[j + kRowsAhead].leaf) {
        const ct_node* ahead = found_[j + kRowsAhead].node;
        if (const child_ref* refs = refs_of(ct_, ahead))
          for (int c = 0; c < ahead->n_children; ++c) {
            __builtin_prefetch(&bounds_->node[refs[c].id]);
            if (q_dense_ && refs[c].row >= 0 && !refs[c].self)
              __builtin_prefetch(ct_->child_rows + static_cast<long>(refs[c].row) * (ct_->dense_width + 1));
          }
      }
      const entry& parent = found_[j];
      if (parent.leaf) {
        if (parent.lower <= *limit) next_.push_back(parent);
        continue;
      }
      const ct_node* node = parent.node;
      const child_ref* refs = refs_of(ct_, node);
      for (int c = 0; c < node->n_children; ++c) {
        entry e;
        bool self;
        if (refs != nullptr) {
          const child_ref& r = refs[c];
          e = entry{r.node, 0, 0, 0, 0, static_cast<int32_t>(r.id), r.row, r.leaf != 0, false};
          self = r.self != 0;
        } else {
          ct_node* child = node->children()[c];
          e = entry{child, 0, 0, 0, 0, child->id, -1, is_leaf(child), false};
          self = child->parent_dist == 0;
        }
        e.dist = self ? parent.dist : point_distance(e, v);
        bound(&e);
        if (e.lower > *limit) continue;
        next_.push_back(e);
      }
    }
    *limit = std::min(*limit, smallest_covering(k));
    found_.clear();
    inner = false;
    for (const entry& e : next_) {
      if (e.lower > *limit) continue;
      if (e.run) {
        runs_.push_back(e);
        continue;
      }
      found_.push_back(e);
      inner = inner || !e.leaf;
    }
  }
}

// The k-th smallest distance of the run leaves counted by their points;
// they must hold at least k.
double exact_knn::kth_of_run_leaves(int k) {
  select_.clear();
  for (const run_leaf& l : run_leaves_) select_.emplace_back(l.dist, l.points);
  return weighted_select(select_.data(), static_cast<int>(select_.size()), k);
}

// Computes the leaves of the run [first_leaf, first_leaf + leaves) that
// may lie within the bound, and keeps those that do. A run of several
// cells first computes their tops' distances (a one-leaf cell's is its
// leaf's) and drops each cell whose lower bound exceeds the bound.
void exact_knn::compute_run(int32_t first_leaf, int32_t leaves) {
  const dense_query q{q_index_.data(), q_value_.data(), static_cast<int32_t>(q_index_.size()), q_self_};
  const std::vector<int32_t>& cell_first = rows_->cell_first;
  const int32_t from = static_cast<int32_t>(
      std::lower_bound(cell_first.begin(), cell_first.end() - 1, first_leaf) - cell_first.begin());
  const int32_t to = static_cast<int32_t>(
      std::lower_bound(cell_first.begin() + from, cell_first.end() - 1, first_leaf + leaves) - cell_first.begin());
  if (cell_dists_.size() < static_cast<std::size_t>(to - from)) cell_dists_.resize(to - from);
  block_distances(rows_->cell_rows, q, from, to, cell_dists_.data());
  distances_ += to - from;
  if (to - from == leaves) {  // cells of one leaf each: their tops' distances are the leaves'
    keep_run_leaves(first_leaf, leaves, cell_dists_.data());
    return;
  }
  if (run_dists_.size() < static_cast<std::size_t>(rows_->cell_leaves)) run_dists_.resize(rows_->cell_leaves);
  // The cells to compute, whose rows are fetched ahead: they lie apart
  // once cells between them are dropped.
  kept_cells_.clear();
  for (int32_t c = from; c < to; ++c) {
    const double d = cell_dists_[c - from];
    const int32_t first = cell_first[c], count = cell_first[c + 1] - first;
    if (count == 1) {
      keep_run_leaves(first, 1, &d);
      continue;
    }
    if (d - (rows_->cell_reach[c] + error_) > limit_) continue;
    kept_cells_.push_back(c);
  }
  const row_blocks& leaf_rows = rows_->leaf_rows;
  const long block_size = static_cast<long>(leaf_rows.width + 1) * row_blocks::kLanes;
  const auto fetch = [&](int32_t c) {
    const int32_t count = cell_first[c + 1] - cell_first[c];
    const double* rows = leaf_rows.blocks.data() + (rows_->cell_slot[c] / row_blocks::kLanes) * block_size;
    const long doubles = (count + row_blocks::kLanes - 1) / row_blocks::kLanes * block_size;
    for (long at = 0; at < doubles; at += 8) __builtin_prefetch(rows + at);
  };
  for (std::size_t j = 0; j < kept_cells_.size() && j < kCellsAhead; ++j) fetch(kept_cells_[j]);
  for (std::size_t j = 0; j < kept_cells_.size(); ++j) {
    if (j + kCellsAhead < kept_cells_.size()) fetch(kept_cells_[j + kCellsAhead]);
    const int32_t c = kept_cells_[j];
    const int32_t first = cell_first[c], count = cell_first[c + 1] - first;
    const int32_t slot = rows_->cell_slot[c];
    block_distances(leaf_rows, q, slot, slot + count, run_dists_.data());
    distances_ += count;
    keep_run_leaves(first, count, run_dists_.data());
  }
}

// Keeps the leaves of a computed run within the bound. Once the leaves kept
// since the bound was last tightened hold k points and half of all kept,
// it is tightened to the k-th of their distances. The runs to compute were
// chosen before, so this changes what is kept on the way, not what is
// computed or found.
void exact_knn::keep_run_leaves(int32_t first_leaf, int32_t leaves, const double* dists) {
  const double limit = limit_;
  for (int32_t i = 0; i < leaves; ++i) {
    const double d = dists[i];
    if (d > limit) continue;
    const int32_t held = rows_->points[first_leaf + i];
    run_leaves_.push_back(run_leaf{d, first_leaf + i, held});
    run_points_ += held;
    since_bound_ += held;
  }
  if (run_points_ >= k_ && since_bound_ >= std::max<int64_t>(k_, run_points_ / 2)) tighten();
}

void exact_knn::tighten() {
  limit_ = std::min(limit_, kth_of_run_leaves(k_));
  const double bound = limit_;
  const auto beyond = [bound](const run_leaf& l) { return l.dist > bound; };
  run_leaves_.erase(std::remove_if(run_leaves_.begin(), run_leaves_.end(), beyond), run_leaves_.end());
  run_points_ = 0;
  for (const run_leaf& l : run_leaves_) run_points_ += l.points;
  since_bound_ = 0;
}

// The walk's leaves, then the runs of smallest lower bounds that hold k
// points, computed at once for a tight bound; the runs within it are left
// in runs_ for compute_runs_together.
void exact_knn::start_runs() {
  run_leaves_.clear();
  run_points_ = 0;
  since_bound_ = 0;
  for (const entry& e : found_) {
    if (e.dist > limit_) continue;
    run_leaves_.push_back(run_leaf{e.dist, bounds_->node[e.id].first_leaf, e.points});
    run_points_ += e.points;
  }
  select_.clear();
  int64_t total = 0;
  for (const entry& r : runs_) {
    select_.emplace_back(r.lower, r.points);
    total += r.points;
  }
  const double nearest = total >= k_ ? weighted_select(select_.data(), static_cast<int>(select_.size()), k_)
                                     : std::numeric_limits<double>::infinity();
  for (const entry& r : runs_)
    if (r.lower <= nearest && r.lower <= limit_) compute_run(bounds_->node[r.id].first_leaf, bounds_->node[r.id].leaves);
  if (run_points_ >= k_) tighten();
  // What is left: the other runs within the bound.
  std::size_t kept = 0;
  for (const entry& r : runs_)
    if (r.lower > nearest && r.lower <= limit_) runs_[kept++] = r;
  runs_.resize(kept);
}

void compute_runs_together(exact_knn* const* searches, int n) {
  // Every search's runs, by their place in leaf order: the runs are the
  // largest subtrees of at most scan_leaves leaves, so searches with the
  // same scan_leaves share a run whole or not at all, and each run's rows
  // are read from memory once for all the searches that want it.
  struct wanted {
    double lower;
    int32_t first_leaf, leaves, search;
  };
  static thread_local std::vector<wanted> all;
  all.clear();
  for (int s = 0; s < n; ++s) {
    const exact_knn* e = searches[s];
    for (const exact_knn::entry& r : e->runs_) {
      const subtree_bound& b = e->bounds_->node[r.id];
      all.push_back(wanted{r.lower, b.first_leaf, b.leaves, s});
    }
  }
  std::sort(all.begin(), all.end(), [](const wanted& a, const wanted& b) {
    return a.first_leaf < b.first_leaf || (a.first_leaf == b.first_leaf && a.search < b.search);
  });
  // Each search meets its own runs in leaf order whatever the others, and
  // drops those beyond its bound as tightened so far: what it computes and
  // counts is what it computes alone.
  for (const wanted& w : all) {
    exact_knn* e = searches[w.search];
    if (w.lower <= e->limit_) e->compute_run(w.first_leaf, w.leaves);
  }
  for (int s = 0; s < n; ++s) searches[s]->runs_.clear();
}
