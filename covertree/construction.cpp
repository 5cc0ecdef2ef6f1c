// Batch construction: the whole point set is inserted top down at once.
// The order of the steps fixes which distances are computed, and the
// one-entry node caches make repeated splits around one center free.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "covertree/cover_tree.h"
#include "covertree/node_pool.h"
#include "data/alloc.h"
#include "data/interrupt.h"
#include "data/kernel.h"
#include "data/ordered_tasks.h"
#include "data/read_failure.h"

namespace {

constexpr int kTopLevel = 50;
constexpr int kAhead = 4;
// Members' entries are fetched by place alone, so they can go further ahead.
constexpr int kRowAhead = 16;
// Members whose distances are taken together (even).
constexpr int kBatch = 8;
// The members from which a split runs on every thread
// (set_parallel_split_members), and the threads it may take (0: the loop
// threads of ordered_tasks.h).
std::atomic<int> parallel_split_members{default_parallel_split_members};
std::atomic<int> parallel_split_threads{0};
// A parallel split deals its members in this many chunks a thread, so that a
// thread slowed by the machine's other work holds up little; none smaller
// than kLeastChunk members.
constexpr int kChunksPerThread = 4;
constexpr int kLeastChunk = 256;

// Threads for a parallel step of `members` members: one for each half of
// the least parallel split in it, so that a split just worth two threads
// does not wait for eight; 1 inside a task of an ordered loop or on a
// one-thread run, where the build stays inline.
int split_threads(int members, int least) {
  if (members < least) return 1;
  const int wanted = static_cast<int>(std::min<int64_t>(int64_t{members} * 2 / least, members / kLeastChunk));
  const int threads = loop_threads(std::max(2, wanted));
  if (threads < 2) return 1;
  const int cap = parallel_split_threads.load(std::memory_order_relaxed);
  return cap > 0 ? std::min(cap, std::max(2, wanted)) : threads;
}
// Room of a new work set, in slots. Small, because a deep tree keeps two or
// three sets open per level (most nearly empty).
constexpr int kWorkRoom = 16;
// Sets up to this room (in slots) are kept for reuse once the frame that used
// them ends; rooms double from kWorkRoom, larger sets are freed.
constexpr int kKeptRoom = 8192;

inline void prefetch_vector(const ct_node* node) {
  const char* v = reinterpret_cast<const char*>(node->x()[0]);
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
    const long n = near->count + 1L;
    int width = 0;
    long room = 0;
    for (long j = 0; j < n; ++j) {
      const sparse_feature* x = (j == 0 ? first : near->s[j - 1])->x()[0];
      const sparse_feature* const start = x;
      for (int last = 0; x->index > 0; last = x->index, ++x) {
        if (!std::isfinite(x->value) || x->index <= last) return;
        if (x->index > width) width = x->index;
      }
      room += x - start + 1;
    }
    // room counts elements of 16 bytes, rows entries of 8: the rows may take
    // up to twice the vectors' own room. In 64 bits: the width may be the
    // largest int, and a point's entry adds slots to it.
    if (width == 0 || width > INT_MAX - 8 || n * (width + 1L) > 4 * room) return;
    width_ = width;
    kernel_ = s->kernel_type;
    gamma_ = s->gamma;
    coef0_ = s->coef0;
    degree_ = s->degree;
  }

  bool active() const { return width_ > 0; }
  int width() const { return width_; }
  void fill(double* row, const sparse_feature* x) const { fill_row(x, width_, row); }
  // tree_distance(u, v) for the points of the two rows, u first.
  double distance(const double* u, const double* v) const {
    double dot = 0;
    for (int k = 0; k < width_; ++k) dot += u[k] * v[k];
    return from_dot(u, v, dot);
  }
  // distance(u, v[t]) for kBatch rows at once: the sums run side by side,
  // so that none waits for the one before, each adding its products in
  // index order. Pairs of rows share a vector register where the processor
  // has them; every operation is the same IEEE operation as in distance().
  void distances(const double* u, const double* const v[kBatch], double d[kBatch]) const {
#if defined(__SSE2__)
    constexpr int kPairs = kBatch / 2;
    __m128d dot[kPairs];
    for (__m128d& x : dot) x = _mm_setzero_pd();
    for (int k = 0; k < width_; ++k) {
      const __m128d uk = _mm_set1_pd(u[k]);
      for (int p = 0; p < kPairs; ++p)
        dot[p] = _mm_add_pd(dot[p], _mm_mul_pd(uk, _mm_set_pd(v[2 * p + 1][k], v[2 * p][k])));
    }
    const __m128d self = _mm_set1_pd(u[width_]);
    const __m128d two = _mm_set1_pd(2.0);
    for (int p = 0; p < kPairs; ++p) {
      __m128d kernel = dot[p];
      if (kernel_ == POLY) {
        double lanes[2];
        _mm_storeu_pd(lanes, kernel);
        for (double& x : lanes) x = int_power(gamma_ * x + coef0_, degree_);
        kernel = _mm_loadu_pd(lanes);
      }
      const __m128d t = _mm_sub_pd(_mm_add_pd(self, _mm_set_pd(v[2 * p + 1][width_], v[2 * p][width_])),
                                   _mm_mul_pd(two, kernel));
      // max gives its second operand, +0, for t <= 0 and for NaN: the
      // "t > 0 ? sqrt(t) : 0" of distance().
      _mm_storeu_pd(d + 2 * p, _mm_sqrt_pd(_mm_max_pd(t, _mm_setzero_pd())));
    }
#else
    double dot[kBatch] = {};
    for (int k = 0; k < width_; ++k)
      for (int t = 0; t < kBatch; ++t) dot[t] += u[k] * v[t][k];
    for (int t = 0; t < kBatch; ++t) d[t] = from_dot(u, v[t], dot[t]);
#endif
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

// Members of one step of the build (their places with rows, else their
// nodes), in the order the steps visit them. Removing entry j moves the last
// entry into its slot, as node_set does.
template <class Member>
class work_set {
 public:
  work_set() : s_(alloc_array<Member>(kWorkRoom, "o->s")), capacity_(kWorkRoom) {}
  ~work_set() { std::free(s_); }
  work_set(const work_set&) = delete;
  work_set& operator=(const work_set&) = delete;

  int count() const { return count_; }
  int capacity() const { return capacity_; }
  Member operator[](int j) const { return s_[j]; }
  Member back() const { return s_[count_ - 1]; }

  void append(Member m) {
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

  // The slots of the next `n` appends, with the room those appends would
  // leave; the caller fills all of them.
  Member* extend(int n) {
    int capacity = capacity_;
    while (capacity < count_ + n) capacity *= 2;
    if (capacity != capacity_) resize(capacity);
    Member* slots = s_ + count_;
    count_ += n;
    return slots;
  }
  // Entries for in-place rearranging before truncate().
  Member* data() { return s_; }
  // Keeps the first `count` entries, with the room that removing the others
  // one by one would leave.
  void truncate(int count) {
    count_ = count;
    int capacity = capacity_;
    while (capacity > kWorkRoom && count_ <= capacity / 4) capacity = std::max(kWorkRoom, capacity / 2);
    if (capacity != capacity_) resize(capacity);
  }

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

  Member* s_;
  int count_ = 0;
  int capacity_;
};

// The builder's table of rows and caches, in one block. A large one asks for
// huge pages: the splits read it all over, and with small pages most of
// those reads would also miss the processor's address translation caches.
class table_block {
 public:
  explicit table_block(std::size_t doubles) {
    if (doubles == 0) return;
    std::size_t bytes = doubles * sizeof(double);
#if defined(MADV_HUGEPAGE)
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    if (bytes >= 2 * kHuge) {
      bytes = (bytes + kHuge - 1) / kHuge * kHuge;
      void* p = nullptr;
      if (posix_memalign(&p, kHuge, bytes) == 0) {
        madvise(p, bytes, MADV_HUGEPAGE);  // only advice: fine if refused
        data_ = static_cast<double*>(p);
        return;
      }
    }
#endif
    data_ = static_cast<double*>(malloc_or_exit(bytes, "rows"));
  }
  ~table_block() { std::free(data_); }
  table_block(const table_block&) = delete;
  table_block& operator=(const table_block&) = delete;
  double* data() const { return data_; }

 private:
  double* data_ = nullptr;
};

// Slots of a point's entry in the builder's table, for `used` slots: a
// whole number of cache lines (64 bytes, 8 slots) from 8 slots, else a
// power of two that tiles one. A split reads each member's entry, mostly
// from memory: an entry across one line more than it needs costs a fetch.
int entry_stride(int used) {
  if (used > 8) return (used + 7) / 8 * 8;
  int stride = 1;
  while (stride < used) stride *= 2;
  return stride;
}

// Keeps a build's parallel splits to sizes at which they beat one thread:
// on a machine whose cores are busy with other work, each wait of the
// threads for each other can cost far more than the split. It times the
// splits of kTimedLeast members or more and keeps, for each power of two
// of members, the one-thread splits' time per member. A parallel split
// that is not kGain times faster per member than one thread (the figure of
// its size, else of the largest size below it) doubles the least parallel
// split; one twice that fast halves it back towards the configured one;
// every kProbeEvery-th split between the two runs on the threads to see.
// Only the choice of path depends on the timing: both give the same result.
class split_pacing {
 public:
  static constexpr int kTimedLeast = 1024;
  static constexpr int kProbeEvery = 64;
  static constexpr int kMostLeast = 1 << 30;
  static constexpr double kGain = 1.5;

  // Off when a test sets the threads of a split: its paths must run.
  split_pacing()
      : base_(parallel_split_members.load(std::memory_order_relaxed)), least_(base_),
        active_(parallel_split_threads.load(std::memory_order_relaxed) == 0) {}

  bool watches(int members) const { return active_ && members >= kTimedLeast; }
  // The least members of a parallel split for this one.
  int least_for(int members) {
    if (members < base_ || members >= least_) return least_;
    return ++skipped_ % kProbeEvery == 0 ? base_ : least_;
  }
  void record(int members, bool parallel, double seconds) {
    const double each = seconds / members;
    int size = 0;
    while (size < 31 && (2 << size) <= members) ++size;
    if (!parallel) {
      double& t = one_thread_[size];
      t = t == 0 ? each : 0.875 * t + 0.125 * each;
      return;
    }
    double one = 0;
    for (int b = size; b >= 0 && one == 0; --b) one = one_thread_[b];
    if (one == 0) return;
    if (each * kGain > one)
      least_ = std::min(kMostLeast / 2, std::max(least_, members)) * 2;
    else if (each * 2 * kGain < one && least_ > base_)
      least_ = std::max(base_, least_ / 2);
  }

 private:
  const int base_;
  int least_;
  const bool active_;
  int skipped_ = 0;
  double one_thread_[32] = {};  // by floor(log2(members)): seconds a member, averaged
};

// State of one build. The insertion runs on an explicit stack of frames
// instead of the call stack: a tree spans as many levels as its data and
// relaxation ask for (millions with a large -R and spread
// data), far more than a call stack holds. Work sets are recycled instead of
// being allocated for every frame.
// With rows (kRows) a member is known by its place, otherwise by its node.
template <bool kRows>
class tree_builder {
 public:
  using member = std::conditional_t<kRows, int32_t, ct_node*>;
  using set_type = work_set<member>;

  // For a build of `points` points (the first one and the leaves).
  tree_builder(cover_tree* ct, const row_format& rows, int points)
      : ct_(ct), rows_(rows), stride_(entry_stride(kRowSlot + rows.width() + 1)),
        table_(kRows ? static_cast<std::size_t>(points) * stride_ : 0) {
    if (kRows) nodes_.reserve(points);
  }
  ~tree_builder() {
    for (set_type* s : spare_) delete s;
  }
  tree_builder(const tree_builder&) = delete;
  tree_builder& operator=(const tree_builder&) = delete;

  set_type* take_set() {
    if (spare_.empty()) return new set_type();
    set_type* s = spare_.back();
    spare_.pop_back();
    return s;
  }
  // A set that grew is freed rather than kept: kept sets would each hold
  // the largest room they ever needed.
  void give_back(set_type* s) {
    if (s->capacity() > kKeptRoom) {
      delete s;
      return;
    }
    s->clear();
    spare_.push_back(s);
  }

  // The points of a build: the first one, then each leaf, whose places are
  // 0, 1, ... in this order. Returns the point as a member. clear_points
  // forgets them.
  member add_point(ct_node* leaf) {
    if constexpr (kRows) {
      const auto m = static_cast<int32_t>(nodes_.size());
      nodes_.push_back(leaf);
      double* e = entry(m);
      set_cached_vector(e, leaf->tmp_dist_node_c);
      e[kDistSlot] = leaf->tmp_dist_c;
      rows_.fill(e + kRowSlot, leaf->x()[0]);
      return m;
    } else {
      return leaf;
    }
  }
  void clear_points() { nodes_.clear(); }
  ct_node* node(member m) const {
    if constexpr (kRows)
      return nodes_[m];
    else
      return m;
  }

  // The distances of every member to the first point, last member first,
  // through the members' caches: false with `bad` the first member whose
  // distance is not finite, else true with the farthest distance.
  bool farthest(member first, const set_type* members, double* farthest, int* bad);

  // Builds the tree over the first point and the members (emptied when
  // every point is placed) below a top at level `top`; null when some point
  // escapes. Hands the caches back to the nodes.
  ct_node* build(member first, set_type* members, int top);

 private:
  // One pending insertion of the point p at level i over `near`, handing
  // back through `far` what it does not place. `next` says where it resumes
  // once the subtree it waits for is built.
  enum class resume { start, self_child_built, child_built };
  struct frame {
    member p;
    set_type* near;
    set_type* far;
    int i;
    resume next = resume::start;
    set_type* R = nullptr;  // points for the self child
    set_type* F = nullptr;  // points that the other children are chosen from
    set_type* P = nullptr;  // points of the child being built
    set_type* C = nullptr;  // candidates that child may leave over
    ct_node* N = nullptr;   // the node of p at level i
    member q{};             // the point of the child being built
  };

  double* entry(int32_t m) { return table_.data() + static_cast<std::size_t>(m) * stride_; }
  void prefetch_entry(int32_t m) {
    const char* e = reinterpret_cast<const char*>(entry(m));
    for (int b = 0; b < stride_ * 8; b += 64) __builtin_prefetch(e + b);
  }

  // node_distance(ct, node(m), c) through the member's cache, the distance
  // from the rows when they serve the build (c_row is the center's row).
  // Each miss counts in `misses`, the object's count unless a thread of a
  // parallel split keeps its own; the caches of distinct members are apart.
  double member_distance(const sparse_feature* c, const double* c_row, member m) {
    return member_distance(c, c_row, m, &ct_->dist_count);
  }
  double member_distance(const sparse_feature* c, const double* c_row, member m, int64_t* misses) {
    if constexpr (!kRows) {
      if (m->tmp_dist_node_c == c) return m->tmp_dist_c;
      const double d = tree_distance(c, m->x()[0], *ct_->param);
      ++*misses;
      m->tmp_dist_c = d;
      m->tmp_dist_node_c = c;
      return d;
    } else {
      double* e = entry(m);
      if (cached_vector(e) == c) return e[kDistSlot];
      const double d = rows_.distance(c_row, e + kRowSlot);
      ++*misses;
      e[kDistSlot] = d;
      set_cached_vector(e, c);
      return d;
    }
  }
  // The row of a point, null without rows.
  const double* row_of(member m) {
    if constexpr (kRows)
      return entry(m) + kRowSlot;
    else
      return nullptr;
  }
  // member_distance<true> for the members j, j - 1, ..., j - kBatch + 1.
  void member_distances(const sparse_feature* c, const double* c_row, const set_type* set, int j,
                        double d[kBatch], int64_t* misses) {
    double* e[kBatch];
    const double* row[kBatch];
    bool all_cached = true;
    for (int t = 0; t < kBatch; ++t) {
      e[t] = entry((*set)[j - t]);
      row[t] = e[t] + kRowSlot;
      all_cached = all_cached && cached_vector(e[t]) == c;
    }
    // A set just measured against the same center (a self child's) is
    // answered by its caches alone.
    if (all_cached) {
      for (int t = 0; t < kBatch; ++t) d[t] = e[t][kDistSlot];
      return;
    }
    rows_.distances(c_row, row, d);
    for (int t = 0; t < kBatch; ++t) {
      if (cached_vector(e[t]) == c) {
        d[t] = e[t][kDistSlot];
        continue;
      }
      ++*misses;
      e[t][kDistSlot] = d[t];
      set_cached_vector(e[t], c);
    }
  }

  // The distances of the members lo .. hi of `set` to c, into d[lo .. hi],
  // visited from hi down as a split visits them.
  void distances_of(const sparse_feature* c, const double* c_row, const set_type* set, int lo, int hi,
                    double* d, int64_t* misses);
  // The distances of every member of a large set to c, into split_dist_,
  // taken on every thread: false, with nothing done, for a set too small to
  // be worth the threads or when the build runs on one.
  bool parallel_distances(const sparse_feature* c, const double* c_row, const set_type* set);

  // split_members on every thread, for a large set: false, with nothing
  // done, when the set is too small or the build runs on one thread.
  bool parallel_split(member center, ct_node* center_node, double r, set_type* set, set_type* near,
                      set_type* far, int least);
  // split_members on this thread.
  void split_inline(member center, ct_node* center_node, double r, set_type* set, set_type* near,
                    set_type* far);
  void split(member center, ct_node* center_node, double r, set_type* s1, set_type* s2, set_type* near,
             set_type* far);
  void split_members(member center, ct_node* center_node, double r, set_type* set, set_type* near,
                     set_type* far);

  ct_node* batch_insert(member p, set_type* near, set_type* far, int i);

  // The steps of a frame between two subtree builds. Each either pushes the
  // frame of the subtree it needs and returns, or finishes the frame: pops
  // it and leaves its top node in `built_`.
  void start(std::size_t f);
  void self_child_built(std::size_t f);
  void child_built(std::size_t f);
  void next_child(std::size_t f);

  cover_tree* ct_;
  const row_format& rows_;
  const int stride_;               // slots of a point's entry in table_
  std::vector<ct_node*> nodes_;    // with rows: the points' leaves, by place
  table_block table_;              // with rows: each point's cache and row, by place
  std::vector<set_type*> spare_;
  std::vector<frame> frames_;
  ct_node* built_ = nullptr;  // top node of the subtree finished last
  // A parallel split's scratch, kept for the next one. By member position
  // j: the distance and the members staying at positions j and above; by
  // k >= 1: the position of the k-th staying member from the top. By chunk:
  // its tallies, then where its members go.
  struct chunk_tally {
    int near = 0, far = 0, merged = 0, stay = 0;
  };
  split_pacing pacing_;
  std::vector<double> split_dist_;
  std::vector<int32_t> stays_from_;
  std::vector<int32_t> stay_at_;
  std::vector<member> merged_;
  std::vector<chunk_tally> tallies_;
};

template <bool kRows>
void tree_builder<kRows>::distances_of(const sparse_feature* c, const double* c_row, const set_type* set,
                                       int lo, int hi, double* d, int64_t* misses) {
  int j = hi;
  if constexpr (kRows) {
    for (; j >= lo + kBatch - 1; j -= kBatch) {
      if (j >= lo + kRowAhead + kBatch - 1)
        for (int t = 0; t < kBatch; ++t) prefetch_entry((*set)[j - kRowAhead - t]);
      double batch[kBatch];
      member_distances(c, c_row, set, j, batch, misses);
      for (int t = 0; t < kBatch; ++t) d[j - t] = batch[t];
    }
  }
  for (; j >= lo; --j) {
    if (!kRows) {
      if (j >= lo + 2 * kAhead) __builtin_prefetch(node((*set)[j - 2 * kAhead]));
      if (j >= lo + kAhead) prefetch_vector(node((*set)[j - kAhead]));
    }
    d[j] = member_distance(c, c_row, (*set)[j], misses);
  }
}

template <bool kRows>
bool tree_builder<kRows>::parallel_distances(const sparse_feature* c, const double* c_row,
                                             const set_type* set) {
  const int n = set->count();
  const int threads = split_threads(n, parallel_split_members.load(std::memory_order_relaxed));
  if (threads < 2) return false;
  const int chunk = std::max(kLeastChunk, n / (threads * kChunksPerThread));
  const int chunks = (n + chunk - 1) / chunk;
  if (split_dist_.size() < static_cast<std::size_t>(n)) split_dist_.resize(n);
  double* d = split_dist_.data();
  int64_t misses = 0;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) reduction(+ : misses)
  for (int k = 0; k < chunks; ++k)
    distances_of(c, c_row, set, k * chunk, std::min(n, (k + 1) * chunk) - 1, d, &misses);
  ct_->dist_count += misses;
  return true;
}

template <bool kRows>
bool tree_builder<kRows>::farthest(member first, const set_type* members, double* farthest, int* bad) {
  const sparse_feature* c = node(first)->x()[0];
  const double* c_row = row_of(first);
  *farthest = 0;
  if (parallel_distances(c, c_row, members)) {
    // A failure ends the build, whatever the distances after the first bad one.
    for (int j = members->count() - 1; j >= 0; --j) {
      const double d = split_dist_[j];
      if (!std::isfinite(d)) {
        *bad = j;
        return false;
      }
      if (d > *farthest) *farthest = d;
    }
    return true;
  }
  for (int j = members->count() - 1; j >= 0; --j) {
    if (!kRows && j >= kAhead) prefetch_vector(node((*members)[j - kAhead]));
    const double d = member_distance(c, c_row, (*members)[j]);
    if (!std::isfinite(d)) {
      *bad = j;
      return false;
    }
    if (d > *farthest) *farthest = d;
  }
  return true;
}

template <bool kRows>
ct_node* tree_builder<kRows>::build(member first, set_type* members, int top) {
  set_type* far = take_set();
  ct_node* root = batch_insert(first, members, far, top);
  const bool lost = members->count() > 0 || far->count() > 0;
  give_back(far);
  if constexpr (kRows) {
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
void tree_builder<kRows>::split_members(member center, ct_node* center_node, double r, set_type* set,
                                        set_type* near, set_type* far) {
  const int n = set->count();
  if (!pacing_.watches(n)) {
    if (!parallel_split(center, center_node, r, set, near, far, parallel_split_members.load(std::memory_order_relaxed)))
      split_inline(center, center_node, r, set, near, far);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const bool parallel = parallel_split(center, center_node, r, set, near, far, pacing_.least_for(n));
  if (!parallel) split_inline(center, center_node, r, set, near, far);
  pacing_.record(n, parallel, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

template <bool kRows>
void tree_builder<kRows>::split_inline(member center, ct_node* center_node, double r, set_type* set,
                                       set_type* near, set_type* far) {
  const sparse_feature* c = center_node->x()[0];
  const double* c_row = row_of(center);
  const double min_dist = ct_->pows[0];
  const double r2 = 2 * r;
  auto place = [&](int j, double d) {
    const member m = (*set)[j];
    if (d <= r) {
      if (d < min_dist)
        merge_point(ct_, center_node, node(m)->x()[0], node(m)->ind()[0]);
      else
        near->append(m);
      set->remove(j);
    } else if (d <= r2) {
      far->append(m);
      set->remove(j);
    }
  };
  int j = set->count() - 1;
  if constexpr (kRows) {
    for (; j >= kBatch - 1; j -= kBatch) {
      if (j >= kRowAhead + kBatch - 1)
        for (int t = 0; t < kBatch; ++t) prefetch_entry((*set)[j - kRowAhead - t]);
      double d[kBatch];
      member_distances(c, c_row, set, j, d, &ct_->dist_count);
      for (int t = 0; t < kBatch; ++t) place(j - t, d[t]);
    }
  }
  for (; j >= 0; --j) {
    if (!kRows) {
      // Members lie scattered in memory: fetch them ahead of their turn.
      if (j >= 2 * kAhead) __builtin_prefetch(node((*set)[j - 2 * kAhead]));
      if (j >= kAhead) prefetch_vector(node((*set)[j - kAhead]));
    }
    place(j, member_distance(c, c_row, (*set)[j]));
  }
}

// The one-thread split visits members from the last to the first: near and
// far members are appended in that order, merges made in it, and removing
// member j moves the last member into slot j. Placing a member moves only
// members above it, so every distance can be taken first; then each chunk
// of positions (the first chunk the highest) places its members at offsets
// that its tallies and those of the chunks before it give.
//
// Where the staying members end: slots j .. count-1 form a queue during the
// visit (a member that stays joins at j; a removal takes the member at the
// end, the oldest, into j). Take E(j) for the member in slot j right after
// the visit of j, and S(j) for the members staying at positions j and above.
// A staying member is E(j) itself; a removal in a queue of S(j) members
// takes the member that entered S(j) visits before: E(j) = E(j + S(j)). The
// final slot p holds E(p), and following the rule from p reaches a staying
// member, skipping whole runs of removals (where S is constant) at once.
// The slots rewritten (removals below the final count) and the slots read
// (staying members) are apart, so every slot is rewritten in place at once.
template <bool kRows>
bool tree_builder<kRows>::parallel_split(member center, ct_node* center_node, double r, set_type* set,
                                         set_type* near, set_type* far, int least) {
  const int n = set->count();
  const int threads = split_threads(n, least);
  if (threads < 2) return false;
  const int chunk = std::max(kLeastChunk, n / (threads * kChunksPerThread));
  const int chunks = (n + chunk - 1) / chunk;
  if (split_dist_.size() < static_cast<std::size_t>(n)) split_dist_.resize(n);
  if (stays_from_.size() <= static_cast<std::size_t>(n)) {
    stays_from_.resize(n + 1);
    stay_at_.resize(n + 1);
  }
  if (tallies_.size() < static_cast<std::size_t>(chunks) + 1) tallies_.resize(chunks + 1);
  const sparse_feature* c = center_node->x()[0];
  const double* c_row = row_of(center);
  const double min_dist = ct_->pows[0];
  const double r2 = 2 * r;
  double* d = split_dist_.data();
  int32_t* stays_from = stays_from_.data();
  int32_t* stay_at = stay_at_.data();
  chunk_tally* tally = tallies_.data();
  member* s = set->data();
  member* near_slots = nullptr;
  member* far_slots = nullptr;
  int stay = 0;
  int64_t misses = 0;
  stays_from[n] = 0;
  auto top_of = [&](int k) { return n - 1 - k * chunk; };
  auto bottom_of = [&](int k) { return std::max(0, n - (k + 1) * chunk); };
  // Each chunk's tally becomes its first slot in each destination, made by
  // the thread that tallies the last chunk: one wait fewer for the threads.
  std::atomic<int> tallied{0};
  auto offsets = [&] {
    chunk_tally sum;
    for (int k = 0; k < chunks; ++k) {
      const chunk_tally t = tally[k];
      tally[k] = sum;
      sum.near += t.near;
      sum.far += t.far;
      sum.merged += t.merged;
      sum.stay += t.stay;
    }
    near_slots = near->extend(sum.near);
    far_slots = far->extend(sum.far);
    merged_.resize(sum.merged);
    stay = sum.stay;
  };
#pragma omp parallel num_threads(threads) reduction(+ : misses)
  {
#pragma omp for schedule(dynamic, 1) nowait
    for (int k = 0; k < chunks; ++k) {
      const int hi = top_of(k), lo = bottom_of(k);
      distances_of(c, c_row, set, lo, hi, d, &misses);
      chunk_tally t;
      for (int j = hi; j >= lo; --j) {
        if (d[j] <= r)
          ++(d[j] < min_dist ? t.merged : t.near);
        else if (d[j] <= r2)
          ++t.far;
        else
          ++t.stay;
      }
      tally[k] = t;
      if (tallied.fetch_add(1, std::memory_order_acq_rel) == chunks - 1) offsets();
    }
#pragma omp barrier
#pragma omp for schedule(dynamic, 1)
    for (int k = 0; k < chunks; ++k) {
      chunk_tally at = tally[k];
      for (int j = top_of(k), lo = bottom_of(k); j >= lo; --j) {
        const member m = s[j];
        if (d[j] <= r) {
          if (d[j] < min_dist)
            merged_[at.merged++] = m;
          else
            near_slots[at.near++] = m;
        } else if (d[j] <= r2) {
          far_slots[at.far++] = m;
        } else {
          stay_at[++at.stay] = j;
        }
        stays_from[j] = at.stay;
      }
    }
#pragma omp for schedule(dynamic, kLeastChunk)
    for (int p = 0; p < stay; ++p) {
      int j = p;
      while (stays_from[j] == stays_from[j + 1]) {
        const int ahead = stays_from[j];
        j += (stay_at[ahead] - j + ahead - 1) / ahead * ahead;
      }
      if (j != p) s[p] = s[j];
    }
  }
  ct_->dist_count += misses;
  set->truncate(stay);
  for (const member m : merged_) merge_point(ct_, center_node, node(m)->x()[0], node(m)->ind()[0]);
  return true;
}

template <bool kRows>
void tree_builder<kRows>::split(member center, ct_node* center_node, double r, set_type* s1, set_type* s2,
                                set_type* near, set_type* far) {
  for (set_type* s : {s1, s2})
    if (s != nullptr && s->count() > 0) split_members(center, center_node, r, s, near, far);
}

// The steps below are those of the recursive insertion, in its order: the
// self child's subtree is complete before any other child is chosen, the
// other children are chosen from the end of F, and leftovers go back to the
// level above through `far`. Frames are addressed by position because
// pushing may move them.
template <bool kRows>
ct_node* tree_builder<kRows>::batch_insert(member p, set_type* near, set_type* far, int i) {
  const std::size_t bottom = frames_.size();
  frames_.push_back(frame{p, near, far, i});
  while (frames_.size() > bottom) {
    check_interrupt();
    const std::size_t f = frames_.size() - 1;
    switch (frames_[f].next) {
      case resume::start: start(f); break;
      case resume::self_child_built: self_child_built(f); break;
      case resume::child_built: child_built(f); break;
    }
  }
  return built_;
}

template <bool kRows>
void tree_builder<kRows>::start(std::size_t f) {
  frame& fr = frames_[f];
  ct_node* p = node(fr.p);
  if (fr.near->count() > 0 && ct_->pool_used >= ct_->node_budget) {
    for (int j = 0; j < fr.near->count(); ++j) {
      const ct_node* m = node((*fr.near)[j]);
      for (int t = 0; t < m->point_count; ++t) merge_point(ct_, p, m->x()[t], m->ind()[t]);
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

template <bool kRows>
void tree_builder<kRows>::self_child_built(std::size_t f) {
  frame& fr = frames_[f];
  ct_tree* tree = ct_->tree;
  ct_node* child = built_;
  give_back(fr.R);
  fr.R = nullptr;
  fr.N = copy_node(ct_, child);
  fr.N->children()[0] = child;
  child->parent_dist = 0;
  if (child->n_children > 1 && fr.i == tree->rt_max_lev + 1) {
    tree->tmp_root->s[0] = child;
    tree->tmp_root->count = 1;
  }
  fr.P = take_set();
  fr.C = take_set();
  next_child(f);
}

template <bool kRows>
void tree_builder<kRows>::child_built(std::size_t f) {
  frame& fr = frames_[f];
  ct_node* c = built_;
  // node_distance(ct, c, N's point). The child's subtree is q's own leaf or
  // a copy of q's point; the leaf's cache is in the table.
  const sparse_feature* v = fr.N->x()[0];
  if (!kRows) {
    c->parent_dist = node_distance(ct_, c, v);
  } else if (c == node(fr.q)) {
    c->parent_dist = member_distance(v, row_of(fr.p), fr.q);
  } else if (c->tmp_dist_node_c == v) {
    c->parent_dist = c->tmp_dist_c;
  } else {
    const double d = rows_.distance(row_of(fr.p), row_of(fr.q));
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

template <bool kRows>
void tree_builder<kRows>::next_child(std::size_t f) {
  frame& fr = frames_[f];
  if (fr.F->count() > 0) {
    fr.q = fr.F->back();
    fr.F->pop_back();
    split(fr.q, node(fr.q), ct_->pows[fr.i + 249], fr.F, fr.far, fr.P, fr.C);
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

void set_parallel_split_members(int members, int threads) {
  parallel_split_members.store(members > 0 ? members : default_parallel_split_members, std::memory_order_relaxed);
  parallel_split_threads.store(threads > 0 ? threads : 0, std::memory_order_relaxed);
}

ct_node* build_from_leaves(cover_tree* ct, ct_node* first, node_set* near) {
  read_failure failure;
  ct_node* root = build_from_leaves(ct, first, near, &failure);
  if (root == nullptr) fail_run(failure);
  return root;
}

namespace {

// Gives the whole pages of a block no longer read back to the system while
// the block stays allocated: freeing a block of megabytes would raise the
// allocator's threshold for mapping blocks of their own, and the build's
// many smaller blocks would then crowd the heap.
void give_back_pages(void* block, std::size_t bytes) {
  const std::uintptr_t page = 4096;
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// The build of build_from_leaves: its top node, or null with the failure.
template <bool kRows>
ct_node* build_over(cover_tree* ct, const row_format& rows, ct_node* first, node_set* near,
                    read_failure* failure) {
  using builder_type = tree_builder<kRows>;
  builder_type builder(ct, rows, near->count + 1);
  typename builder_type::set_type* members = builder.take_set();
  const int n = near->count;
  typename builder_type::member top_point = builder.add_point(first);
  for (int j = 0; j < n; ++j) members->append(builder.add_point(near->s[j]));

  // The first split computes every point's distance to the first point; done
  // here through the same caches, it tells how high the top must stand
  // without costing a distance more.
  double farthest = 0;
  int bad = 0;
  if (!builder.farthest(top_point, members, &farthest, &bad)) {
    failure->message = "cover tree: a distance is not a finite number (point " +
                       std::to_string(near->s[bad]->ind()[0]) + ")\n";
    failure->on_stdout = false;
    builder.give_back(members);
    return nullptr;
  }

  // With rows the builder knows the leaves by place (place 0 the first
  // point, then the set's order): the caller's set gives its room back
  // before the build takes its own.
  if constexpr (kRows) give_back_pages(near->s, static_cast<std::size_t>(near->capacity) * sizeof(ct_node*));
  const double reach = 2 * ct->pows[kTopLevel + 249];
  const bool within_reach = farthest <= reach;
  ct_node* root = nullptr;
  if (within_reach) {
    start_build(ct, kTopLevel);
    root = builder.build(top_point, members, kTopLevel);
  }
  if (root == nullptr) {
    // With a base below 2 a point can escape a top at 50 even within reach;
    // a top whose radius covers every point places all of them.
    const int top = covering_level(ct, farthest);
    if (within_reach) {
      // The leaves in their original order, read before the pool hands their
      // nodes out again: a build adds nodes and points but never changes a
      // node's first point, so the failed one left them as they were.
      std::vector<std::pair<sparse_feature*, int>> points;
      points.reserve(n + 1);
      for (int j = 0; j <= n; ++j) {
        const ct_node* leaf = j == 0 ? first : nullptr;
        if constexpr (kRows)
          leaf = builder.node(j);
        else if (j > 0)
          leaf = near->s[j - 1];
        points.emplace_back(leaf->x()[0], leaf->ind()[0]);
      }
      ct->pool_used = 0;
      ct->reps = 0;
      builder.clear_points();
      members->clear();
      top_point = builder.add_point(new_leaf(ct, points[0].first, points[0].second));
      for (int j = 1; j <= n; ++j) members->append(builder.add_point(new_leaf(ct, points[j].first, points[j].second)));
    }
    start_build(ct, top);
    root = builder.build(top_point, members, top);
  }
  builder.give_back(members);
  return root;
}

}  // namespace

ct_node* build_from_leaves(cover_tree* ct, ct_node* first, node_set* near, read_failure* failure) {
  const row_format rows(ct, first, near);
  ct_node* root = rows.active() ? build_over<true>(ct, rows, first, near, failure)
                                : build_over<false>(ct, rows, first, near, failure);
  near->count = 0;
  // Its room (8 bytes a point) goes before the indexing takes its own.
  std::free(near->s);
  near->s = nullptr;
  near->capacity = 0;
  if (root == nullptr) return nullptr;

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

namespace {

// add_points; with `taken` the point table takes over the set's x and y
// arrays instead of copying them and has no k_rank and lpm_ind.
sample_set* add_points(cover_tree* ct, const sample_set* set, sample_set* taken) {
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
  if (taken != nullptr) {
    prob->x = std::exchange(taken->x, nullptr);
    prob->y = std::exchange(taken->y, nullptr);
  } else {
    prob->x = alloc_array<sparse_feature*>(n, "tree->prob->x");
    prob->y = alloc_array<double>(n, "tree->prob->y");
    std::copy(set->x, set->x + n, prob->x);
    std::copy(set->y, set->y + n, prob->y);
  }
  prob->k_rank = prob->lpm_ind = nullptr;
  if (taken == nullptr) {
    prob->k_rank = alloc_array<int32_t>(n, "tree->prob->k_rank");
    prob->lpm_ind = alloc_array<int32_t>(n, "tree->prob->lpm_ind");
    std::fill(prob->k_rank, prob->k_rank + n, -1);
    std::fill(prob->lpm_ind, prob->lpm_ind + n, -1);
  }
  for (int i = 0; i < n; ++i) compute_self_value(prob->x[i], *ct->param);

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

}  // namespace

sample_set* add_points(cover_tree* ct, const sample_set* set) { return add_points(ct, set, nullptr); }

sample_set* add_points_for_queries(cover_tree* ct, sample_set* set) { return add_points(ct, set, set); }
