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

exact_knn::exact_knn(const cover_tree* ct, const subtree_bounds* bounds) : ct_(ct), bounds_(bounds) {}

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
  for (const entry& e : next_) {
    select_.emplace_back(e.upper, e.points);
    total += e.points;
  }
  if (total < k) return std::numeric_limits<double>::infinity();
  return weighted_select(select_.data(), static_cast<int>(select_.size()), k);
}

int exact_knn::search(const sparse_feature* v, int k) {
  found_.clear();
  const ct_tree* tree = ct_->tree;
  if (tree == nullptr || tree->tmp_root == nullptr || tree->tmp_root->count == 0) return 0;
  ct_node* start = tree->tmp_root->s[0];
  entry first{start, 0, 0, 0, bounds_->node[start->id].points, start->id, -1, is_leaf(start)};
  first.dist = point_distance(first, v);
  // Without any branching every point is coincident with the top node's.
  if (tree->rt_max_lev < tree->rt_min_lev) {
    first.leaf = true;
    found_.push_back(first);
    return 1;
  }
  if (k < 1) k = 1;
  load_dense_query(v);
  const sparse_feature* end = v + vector_length(v);
  const double error =
      2 * pair_error(std::max(bounds_->largest_length, static_cast<int32_t>(end - v)),
                     std::max(bounds_->largest_self, end->value));
  const auto bound = [&](entry* e) {
    const subtree_bound& b = bounds_->node[e->id];
    e->points = b.points;
    const double r = e->leaf ? 0 : b.reach + error;
    e->lower = e->dist - r;
    e->upper = e->dist + r;
  };
  bound(&first);
  found_.push_back(first);

  double limit = std::numeric_limits<double>::infinity();
  bool inner = !first.leaf;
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
        if (parent.lower <= limit) next_.push_back(parent);
        continue;
      }
      const ct_node* node = parent.node;
      const child_ref* refs = refs_of(ct_, node);
      for (int c = 0; c < node->n_children; ++c) {
        entry e;
        bool self;
        if (refs != nullptr) {
          const child_ref& r = refs[c];
          e = entry{r.node, 0, 0, 0, 0, static_cast<int32_t>(r.id), r.row, r.leaf != 0};
          self = r.self != 0;
        } else {
          ct_node* child = node->children()[c];
          e = entry{child, 0, 0, 0, 0, child->id, -1, is_leaf(child)};
          self = child->parent_dist == 0;
        }
        e.dist = self ? parent.dist : point_distance(e, v);
        bound(&e);
        if (e.lower > limit) continue;
        next_.push_back(e);
      }
    }
    limit = std::min(limit, smallest_covering(k));
    found_.clear();
    inner = false;
    for (const entry& e : next_) {
      if (e.lower > limit) continue;
      found_.push_back(e);
      inner = inner || !e.leaf;
    }
  }
  return static_cast<int>(found_.size());
}
