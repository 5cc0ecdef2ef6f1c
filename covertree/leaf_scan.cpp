#include "covertree/leaf_scan.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cmath>
#include <limits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "covertree/cover_tree.h"
#include "covertree/node_pool.h"
#include "covertree/queries.h"
#include "data/kernel.h"
#include "data/ordered_tasks.h"

namespace {

// Blocks one query reads before the next query of the batch takes its turn:
// 128 blocks of 8 rows of 11 entries stay in the second-level cache.
constexpr int kChunkBlocks = 128;

// Points searched in the tree to judge whether a scan answers faster, and
// points of one scan: enough to read each block of rows once for many.
constexpr int kScanProbe = 16;
constexpr int kScanBatch = 64;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The level search takes a node as the best only below the largest float;
// a query farther than that from every leaf is left to it (it reports the
// broken search).
constexpr double kLargestFloat = 3.4028234663852886e38;

// What a query knows of its nearest leaf so far.
struct best_so_far {
  double t = kInfinity;   // q_self + row_self - 2 dot of the best, or less (see offer)
  double d = kLargestFloat;  // its distance
  long leaf = -1;         // its position in tree order
};

// Leaf `leaf` at t: it replaces the best only when strictly nearer, so the
// first in tree order keeps a tie. The root is monotone: t >= best.t gives
// no smaller distance and is skipped without one.
inline void offer(best_so_far* b, double t, long leaf) {
  if (!(t < b->t)) return;
  const double d = t > 0 ? std::sqrt(t) : 0;
  if (d < b->d) {
    b->d = d;
    b->leaf = leaf;
  }
  // Any later t >= this one has a distance >= d >= b->d.
  b->t = t;
}


// t = (q_self + row_self) - 2 dot of the kLanes rows of `block` into t[];
// whether any lane is below `limit` (or at it, when `inclusive`): a block
// with none needs no look at its lanes.
template <bool inclusive>
inline bool block_values(const double* block, const double* qj, double q_self, int width, double limit,
                         double* t) {
  constexpr int kLanes = leaf_scan::kLanes;
#if defined(__SSE2__)
  // Each lane pair adds its products in index order, as the scalar sum
  // does; then the same (q_self + row_self) - 2 dot.
  __m128d dot[kLanes / 2];
  for (__m128d& x : dot) x = _mm_setzero_pd();
  for (int k = 0; k < width; ++k) {
    const __m128d qk = _mm_set1_pd(qj[k]);
    const double* entry = block + k * kLanes;
    for (int p = 0; p < kLanes / 2; ++p)
      dot[p] = _mm_add_pd(dot[p], _mm_mul_pd(qk, _mm_loadu_pd(entry + 2 * p)));
  }
  const __m128d self = _mm_set1_pd(q_self);
  const __m128d two = _mm_set1_pd(2.0);
  const double* row_self = block + width * kLanes;
  const __m128d bound = _mm_set1_pd(limit);
  int any = 0;
  for (int p = 0; p < kLanes / 2; ++p) {
    const __m128d tp = _mm_sub_pd(_mm_add_pd(self, _mm_loadu_pd(row_self + 2 * p)), _mm_mul_pd(two, dot[p]));
    _mm_storeu_pd(t + 2 * p, tp);
    any |= _mm_movemask_pd(inclusive ? _mm_cmple_pd(tp, bound) : _mm_cmplt_pd(tp, bound));
  }
  return any != 0;
#else
  double dot[kLanes] = {};
  for (int k = 0; k < width; ++k)
    for (int lane = 0; lane < kLanes; ++lane) dot[lane] += qj[k] * block[k * kLanes + lane];
  bool any = false;
  for (int lane = 0; lane < kLanes; ++lane) {
    t[lane] = (q_self + block[width * kLanes + lane]) - 2 * dot[lane];
    any |= inclusive ? t[lane] <= limit : t[lane] < limit;
  }
  return any;
#endif
}

// block_values for two queries at once: bit 0 of the result for the first,
// bit 1 for the second. Each query's lanes run the very operations of
// block_values; the two queries only interleave, so that twice as many
// independent sums hide the latency of each addition.
template <bool inclusive>
inline int block_values_pair(const double* block, const double* qa, const double* qb, double self_a,
                             double self_b, int width, double limit_a, double limit_b, double* ta,
                             double* tb) {
  constexpr int kLanes = leaf_scan::kLanes;
#if defined(__SSE2__)
  __m128d da[kLanes / 2], db[kLanes / 2];
  for (int p = 0; p < kLanes / 2; ++p) da[p] = db[p] = _mm_setzero_pd();
  for (int k = 0; k < width; ++k) {
    const __m128d qka = _mm_set1_pd(qa[k]);
    const __m128d qkb = _mm_set1_pd(qb[k]);
    const double* entry = block + k * kLanes;
    for (int p = 0; p < kLanes / 2; ++p) {
      const __m128d e = _mm_loadu_pd(entry + 2 * p);
      da[p] = _mm_add_pd(da[p], _mm_mul_pd(qka, e));
      db[p] = _mm_add_pd(db[p], _mm_mul_pd(qkb, e));
    }
  }
  const __m128d sa = _mm_set1_pd(self_a), sb = _mm_set1_pd(self_b);
  const __m128d two = _mm_set1_pd(2.0);
  const __m128d ba = _mm_set1_pd(limit_a), bb = _mm_set1_pd(limit_b);
  const double* row_self = block + width * kLanes;
  int any_a = 0, any_b = 0;
  for (int p = 0; p < kLanes / 2; ++p) {
    const __m128d rs = _mm_loadu_pd(row_self + 2 * p);
    const __m128d tpa = _mm_sub_pd(_mm_add_pd(sa, rs), _mm_mul_pd(two, da[p]));
    const __m128d tpb = _mm_sub_pd(_mm_add_pd(sb, rs), _mm_mul_pd(two, db[p]));
    _mm_storeu_pd(ta + 2 * p, tpa);
    _mm_storeu_pd(tb + 2 * p, tpb);
    any_a |= _mm_movemask_pd(inclusive ? _mm_cmple_pd(tpa, ba) : _mm_cmplt_pd(tpa, ba));
    any_b |= _mm_movemask_pd(inclusive ? _mm_cmple_pd(tpb, bb) : _mm_cmplt_pd(tpb, bb));
  }
  return (any_a != 0 ? 1 : 0) | (any_b != 0 ? 2 : 0);
#else
  return (block_values<inclusive>(block, qa, self_a, width, limit_a, ta) ? 1 : 0) |
         (block_values<inclusive>(block, qb, self_b, width, limit_b, tb) ? 2 : 0);
#endif
}

// The largest t whose root can equal the root of `t`, or more: a correctly
// rounded root of any t' > t (1 + 2^-40) exceeds the rounded root of t, and
// every t' <= 0 has root 0, as has t <= 0 alone.
inline double same_root_bound(double t) { return t > 0 ? t * (1 + 0x1p-40) : 0; }

// The k nearest leaves of one query while a scan runs: every leaf whose t is
// at most `bound`, which stays at or above same_root_bound of the k-th
// smallest t seen.
struct k_best {
  std::vector<std::pair<double, long>> kept;  // (t, leaf position)
  double bound = kInfinity;
  std::size_t trim_at = 0;  // size at which kept is cut back to the bound

  void offer(double t, long leaf, int k) {
    if (!(t <= bound)) return;
    kept.emplace_back(t, leaf);
    if (kept.size() >= trim_at) trim(k);
  }
  // Bound = same_root_bound of the k-th smallest t; drops what lies above.
  void trim(int k) {
    if (static_cast<int>(kept.size()) >= k) {
      std::nth_element(kept.begin(), kept.begin() + (k - 1), kept.end());
      bound = same_root_bound(kept[k - 1].first);
      kept.erase(std::remove_if(kept.begin(), kept.end(),
                                [this](const std::pair<double, long>& e) { return !(e.first <= bound); }),
                 kept.end());
    }
    // Ties may keep many: trim again only once the kept set has doubled.
    trim_at = std::max<std::size_t>(2 * kept.size(), 2 * static_cast<std::size_t>(k) + 8);
  }
};

}  // namespace

leaf_scan::leaf_scan(const cover_tree* ct) {
  const ct_tree* tree = ct->tree;
  if (tree == nullptr || tree->tmp_root == nullptr || tree->tmp_root->count == 0) return;
  if (ct->param == nullptr || (ct->param->kernel_type != LINEAR && ct->param->kernel_type != RBF)) return;
  if (ct->child_rows == nullptr || ct->dense_width <= 0) return;
  if (tree->rt_max_lev < tree->rt_min_lev) return;  // no branching: the level search answers at once
  const ct_node* start = tree->tmp_root->s[0];
  if (is_leaf(start)) return;

  // Depth first from the search start, children in their order: the order
  // in which the level search keeps its nodes. A leaf's row is its
  // parent's ref's.
  const int width = ct->dense_width;
  std::vector<int32_t> rows;
  std::vector<std::pair<const ct_node*, int32_t>> stack{{start, -1}};
  while (!stack.empty()) {
    const auto [node, row] = stack.back();
    stack.pop_back();
    if (is_leaf(node)) {
      if (row < 0) return;
      leaves_.push_back(node);
      rows.push_back(row);
      continue;
    }
    const child_ref* refs = refs_of(ct, node);
    if (refs == nullptr) return;  // a tree searched without refs
    for (int c = node->n_children; c-- > 0;) stack.emplace_back(refs[c].node, refs[c].row);
  }

  const long n = static_cast<long>(leaves_.size());
  const long blocks = (n + kLanes - 1) / kLanes;
  const long stride = static_cast<long>(width + 1) * kLanes;
  blocks_.assign(blocks * stride, 0.0);
  for (long b = 0; b < blocks; ++b) {
    double* block = blocks_.data() + b * stride;
    for (int lane = 0; lane < kLanes; ++lane) {
      const long leaf = b * kLanes + lane;
      if (leaf >= n) {
        block[width * kLanes + lane] = kInfinity;  // never nearer than anything
        continue;
      }
      const double* row = ct->child_rows + static_cast<long>(rows[leaf]) * (width + 1);
      for (int k = 0; k <= width; ++k) block[k * kLanes + lane] = row[k];
      largest_self_ = std::max(largest_self_, row[width]);
    }
  }
  width_ = width;
}

bool leaf_scan::serves(const sparse_feature* v) const {
  for (int last = 0; v->index > 0; last = v->index, ++v)
    if (v->index <= last || !std::isfinite(v->value)) return false;
  return true;
}

bool leaf_scan::ranks(const sparse_feature* v) const {
  if (!serves(v)) return false;
  while (v->index > 0) ++v;
  // |dot| <= sqrt(q_self * row_self) up to rounding: no term nears overflow.
  constexpr double kSmall = 1e150;
  return v->value < kSmall && largest_self_ < kSmall;
}

namespace {

// Queries as full rows of `width` entries (elements beyond it meet no
// point's element) and their self values.
struct query_rows {
  std::vector<double> q;
  std::vector<double> self;
  query_rows(const sparse_feature* const* queries, int n, int width)
      : q(static_cast<std::size_t>(n) * width, 0.0), self(n) {
    for (int j = 0; j < n; ++j) {
      const sparse_feature* v = queries[j];
      for (; v->index > 0; ++v)
        if (v->index <= width) q[static_cast<std::size_t>(j) * width + v->index - 1] = v->value;
      self[j] = v->value;
    }
  }
  const double* row(int j, int width) const { return q.data() + static_cast<std::size_t>(j) * width; }
};

// Blocks [0, blocks) of `data` against every query of `rows`, a chunk of
// blocks at a time so that it stays in cache while the queries pass over
// it. Queries go two at a time over each block (twice the independent
// sums); each still meets the blocks in order, so what it is offered is
// what it is offered alone. limit(best[j]) is query j's current bound, and
// offer(best[j], t, leaf) hands it the t of a leaf of a block with a lane
// below the bound (at it, when `inclusive`).
template <bool inclusive, class Best, class Limit, class Offer>
void scan_blocks(const double* data, long blocks, int width, const query_rows& rows, std::vector<Best>& best,
                 Limit limit, Offer offer) {
  constexpr int kLanes = leaf_scan::kLanes;
  const long stride = static_cast<long>(width + 1) * kLanes;
  const int n = static_cast<int>(best.size());
  const auto offer_lanes = [&](Best& bj, const double* t, long b) {
    for (int lane = 0; lane < kLanes; ++lane) offer(bj, t[lane], b * kLanes + lane);
  };
  for (long from = 0; from < blocks; from += kChunkBlocks) {
    const long to = std::min(blocks, from + kChunkBlocks);
    int j = 0;
    for (; j + 1 < n; j += 2) {
      Best& ba = best[j];
      Best& bb = best[j + 1];
      for (long b = from; b < to; ++b) {
        double ta[kLanes], tb[kLanes];
        const int any = block_values_pair<inclusive>(data + b * stride, rows.row(j, width), rows.row(j + 1, width),
                                                     rows.self[j], rows.self[j + 1], width, limit(ba), limit(bb),
                                                     ta, tb);
        if (any & 1) offer_lanes(ba, ta, b);
        if (any & 2) offer_lanes(bb, tb, b);
      }
    }
    for (; j < n; ++j) {
      Best& bj = best[j];
      for (long b = from; b < to; ++b) {
        double t[kLanes];
        if (block_values<inclusive>(data + b * stride, rows.row(j, width), rows.self[j], width, limit(bj), t))
          offer_lanes(bj, t, b);
      }
    }
  }
}

}  // namespace

void leaf_scan::nearest(const sparse_feature* const* queries, int n, const ct_node** nearest) const {
  const int width = width_;
  const long blocks = static_cast<long>(blocks_.size()) / ((width + 1L) * kLanes);
  const query_rows rows(queries, n, width);
  std::vector<best_so_far> best(n);
  scan_blocks<false>(
      blocks_.data(), blocks, width, rows, best, [](const best_so_far& b) { return b.t; },
      [](best_so_far& b, double t, long leaf) { offer(&b, t, leaf); });
  for (int j = 0; j < n; ++j) nearest[j] = best[j].leaf >= 0 ? leaves_[best[j].leaf] : nullptr;
}

void leaf_scan::k_nearest(const sparse_feature* const* queries, int n, int k, scanned_leaf* nearest,
                          int* found) const {
  const int width = width_;
  const long blocks = static_cast<long>(blocks_.size()) / ((width + 1L) * kLanes);
  const long leaves = static_cast<long>(leaves_.size());
  const query_rows rows(queries, n, width);
  std::vector<k_best> best(n);
  for (k_best& b : best) b.trim(k);
  scan_blocks<true>(
      blocks_.data(), blocks, width, rows, best, [](const k_best& b) { return b.bound; },
      [&](k_best& b, double t, long leaf) {
        if (leaf < leaves) b.offer(t, leaf, k);
      });
  // Ranked by the rounded distance, equal ones in tree order.
  for (int j = 0; j < n; ++j) {
    std::vector<std::pair<double, long>>& kept = best[j].kept;
    for (auto& e : kept) e.first = e.first > 0 ? std::sqrt(e.first) : 0;
    const int m = static_cast<int>(std::min<std::size_t>(k, kept.size()));
    std::partial_sort(kept.begin(), kept.begin() + m, kept.end());
    for (int r = 0; r < m; ++r) nearest[static_cast<std::size_t>(j) * k + r] = {leaves_[kept[r].second], kept[r].first};
    found[j] = m;
  }
}

bool scan_beats_search(const cover_tree* ct, long searched_distances, int searched) {
  if (searched <= 0) return false;
  const long points = ct->tree != nullptr && ct->tree->prob != nullptr ? ct->tree->prob->count : 0;
  // One tree distance costs about as much as ten leaves of a scan.
  return 10.0 * searched_distances / searched > static_cast<double>(points);
}

std::vector<const ct_node*> nearest_nodes_by_scan(const cover_tree& ct, tree_search& probe,
                                                  sparse_feature* const* points, int n) {
  std::vector<const ct_node*> nearest(n > 0 ? n : 0, nullptr);
  if (n <= 0) return nearest;
  // The probe's answers are kept: they are the search's own. It runs before
  // the scan is built, so that a tree that prunes well never holds the
  // scan's rows beside its own.
  const int searched = std::min(n, kScanProbe);
  const int64_t before = probe.dist_count;
  for (int i = 0; i < searched; ++i) {
    prepare_query(ct, probe, points[i]);
    nearest[i] = nearest_node(ct, probe, points[i]);
  }
  if (!scan_beats_search(&ct, static_cast<long>(probe.dist_count - before), searched)) return nearest;
  const leaf_scan scan(&ct);
  if (!scan.usable()) return nearest;
  const int rest = n - searched;
  run_ordered_blocks((rest + kScanBatch - 1) / kScanBatch, 1, [&](int b) {
    std::vector<const sparse_feature*> batch;
    std::vector<int> at;
    const int end = std::min(n, searched + (b + 1) * kScanBatch);
    for (int i = searched + b * kScanBatch; i < end; ++i) {
      if (!scan.serves(points[i])) continue;
      compute_self_value(points[i], *ct.param);
      batch.push_back(points[i]);
      at.push_back(i);
    }
    std::vector<const ct_node*> found(batch.size());
    scan.nearest(batch.data(), static_cast<int>(batch.size()), found.data());
    for (std::size_t j = 0; j < batch.size(); ++j) nearest[at[j]] = found[j];
  });
  return nearest;
}

k_nearest_scan::k_nearest_scan(const cover_tree& ct, tree_search& probe, sparse_feature* const* points,
                               int n, int k)
    : scan_(&ct), points_(points), k_(std::max(k, 1)) {
  if (n <= 0 || !scan_.usable()) return;
  probed_ = std::min(n, kScanProbe);
  const int64_t before = probe.dist_count;
  for (int i = 0; i < probed_; ++i) {
    prepare_query(ct, probe, points[i]);
    knn_candidates(ct, probe, points[i], k_);
  }
  active_ = scan_beats_search(&ct, static_cast<long>(probe.dist_count - before), probed_);
  if (!active_) return;
  // Self values and what the scan ranks, before the loop: a batch's scan
  // then reads no point that another thread's search may be preparing.
  ranked_.assign(n, 0);
  for (int i = probed_; i < n; ++i) {
    compute_self_value(points[i], *ct.param);
    ranked_[i] = scan_.ranks(points[i]);
  }
}

void k_nearest_scan::answer(int first, int count, std::vector<scanned_leaf>* nearest,
                            std::vector<int>* found) const {
  nearest->resize(static_cast<std::size_t>(count) * k_);
  found->assign(count, -1);
  if (!active_) return;
  std::vector<const sparse_feature*> batch;
  std::vector<int> at;
  for (int j = 0; j < count; ++j) {
    const int i = first + j;
    if (!ranked_[i]) continue;
    batch.push_back(points_[i]);
    at.push_back(j);
  }
  if (batch.empty()) return;
  std::vector<scanned_leaf> leaves(batch.size() * k_);
  std::vector<int> got(batch.size());
  scan_.k_nearest(batch.data(), static_cast<int>(batch.size()), k_, leaves.data(), got.data());
  for (std::size_t b = 0; b < batch.size(); ++b) {
    std::copy(leaves.begin() + b * k_, leaves.begin() + b * k_ + got[b], nearest->begin() + static_cast<std::size_t>(at[b]) * k_);
    (*found)[at[b]] = got[b];
  }
}

struct k_nearest_batches::batch {
  std::once_flag scanned;
  std::atomic<int> left{0};  // its points not taken yet
  std::vector<scanned_leaf> nearest;
  std::vector<int> found;
};

k_nearest_batches::k_nearest_batches(const k_nearest_scan& scan, int n)
    : scan_(scan), n_(n), batches_(new batch[n > 0 ? (n + kBatch - 1) / kBatch : 0]) {
  for (int b = 0; b * kBatch < n; ++b) batches_[b].left = std::min(kBatch, n - b * kBatch);
}

k_nearest_batches::~k_nearest_batches() = default;

std::vector<scanned_leaf> k_nearest_batches::take(int i, int* found) {
  *found = -1;
  if (!scan_.active() || i < 0 || i >= n_) return {};
  batch& b = batches_[i / kBatch];
  const int first = i / kBatch * kBatch;
  std::call_once(b.scanned, [&] { scan_.answer(first, std::min(kBatch, n_ - first), &b.nearest, &b.found); });
  *found = b.found[i - first];
  std::vector<scanned_leaf> leaves;
  if (*found >= 0) {
    const auto from = b.nearest.begin() + static_cast<std::ptrdiff_t>(i - first) * scan_.k();
    leaves.assign(from, from + *found);
  }
  if (b.left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b.nearest = {};
    b.found = {};
  }
  return leaves;
}
