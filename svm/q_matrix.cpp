/*
 * Supplies the columns of the kernel matrix that SVM training works on. Kernel takes each value
 * from the active table, from dense rows or from the sparse vectors, in that order of preference.
 * KernelCache keeps the leading parts of columns as floats and evicts the least recently used.
 * SVC_Q, ONE_CLASS_Q and SVR_Q join the two: get_column asks the cache how much of a column is
 * present and has kernel_column fill in the rest. Variables can be reordered during training, so
 * swap_variables has to permute all the per-variable state together.
 */
#include "svm/q_matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "data/alloc.h"
#include "data/kernel.h"
#include "svm/engine_counters.h"
#include "svm/kernel_table.h"


// ---------------------------------------------------------------- Kernel

Kernel::Kernel(int l, sparse_feature* const* x_in, const svm_settings& settings)
    : kernel_type(settings.kernel_type),
      degree(settings.degree),
      gamma(settings.gamma),
      coef0(settings.coef0) {
  // kernel_value calls through this pointer; kernel_column makes its own choice once per column.
  switch (kernel_type) {
    case LINEAR: kernel_routine = &Kernel::linear; break;
    case POLY: kernel_routine = &Kernel::polynomial; break;
    case RBF: kernel_routine = &Kernel::rbf; break;
    case SIGMOID: kernel_routine = &Kernel::sigmoid; break;
    default: kernel_routine = &Kernel::precomputed; break;
  }
  // A private copy of the pointers: swaps reorder this array and leave the caller's alone. The
  // vectors themselves are shared and must outlive the Kernel.
  x = alloc_array<const sparse_feature*>(l, "x");
  std::memcpy(x, x_in, sizeof(*x) * l);
  self_dot = nullptr;
  if (kernel_type == RBF) {
    self_dot = alloc_array<double>(l, "x_square");
    for (int i = 0; i < l; ++i) self_dot[i] = sparse_dot(x[i], x[i]);
  }
  // The table comes first, since dense rows would be wasted memory beside it. Precomputed kernels
  // get neither.
  use_active_table(l, settings);
  if (!table && kernel_type >= LINEAR && kernel_type <= SIGMOID) use_dense_rows(l);
}

namespace {

// Widest vectors given dense rows.
constexpr int MAX_DENSE_DIM = 1024;

// The largest index of x when its indices ascend strictly and its values
// are finite; -1 otherwise.
int dense_extent(const sparse_feature* x, long& present) {
  // Starting at 0 makes the first index valid from 1 up; a repeated index fails the strict test
  // just as a descending one does.
  int last = 0;
  for (; x->index > 0; ++x, ++present) {
    if (x->index <= last || !std::isfinite(x->value)) return -1;
    last = x->index;
  }
  return last;
}

}  // namespace

// The dense sum over every index adds, between the products of the
// indices both vectors hold, products x * 0 = +-0 of finite values; a sum
// that starts at +0 is never -0, so adding +-0 leaves it as it is, and the
// dense dot product is the sparse one to the last bit. Dense rows are
// kept only when they hold mostly present values.
void Kernel::use_dense_rows(int l) {
  long present = 0;
  int dim = 0;
  for (int i = 0; i < l; ++i) {
    const int extent = dense_extent(x[i], present);
    if (extent < 0) return;
    dim = std::max(dim, extent);
  }
  // At least half of the cells must be present: 100 vectors of width 10 need 500 values or more.
  if (l == 0 || dim == 0 || dim > MAX_DENSE_DIM || 2 * present < static_cast<long>(dim) * l) return;
  dense_dim = dim;
  count = l;
  // One row per feature, one column per vector. Indices start at 1, so with 100 vectors, feature 3
  // of vector 5 sits at 2 * 100 + 5 = 205.
  dense.assign(static_cast<size_t>(dim) * l, 0.0);
  for (int i = 0; i < l; ++i)
    for (const sparse_feature* e = x[i]; e->index > 0; ++e) dense[static_cast<size_t>(e->index - 1) * l + i] = e->value;
  dot_buffer.resize(l);
}

void Kernel::use_active_table(int l, const svm_settings& settings) {
  const kernel_table* active = active_kernel_table();
  if (!active || !active->serves(settings)) return;
  // All or nothing: one vector outside the set leaves the Kernel without a table. The members are
  // set after the last lookup has succeeded. The pointer is kept, so the table must outlive this
  // Kernel.
  std::vector<int> pos(l);
  for (int i = 0; i < l; ++i)
    if ((pos[i] = active->position(x[i])) < 0) return;
  table = active;
  table_pos = std::move(pos);
}

Kernel::~Kernel() {
  std::free(x);
  std::free(self_dot);
}

// Everything indexed by vector moves together; an array left out would pair one vector's data with
// another's. Without dense rows dense_dim is 0 and the last loop does nothing.
void Kernel::swap_variables(int i, int j) {
  std::swap(x[i], x[j]);
  if (self_dot) std::swap(self_dot[i], self_dot[j]);
  if (table) std::swap(table_pos[i], table_pos[j]);
  for (int d = 0; d < dense_dim; ++d) std::swap(dense[static_cast<size_t>(d) * count + i], dense[static_cast<size_t>(d) * count + j]);
}

// Values read from a table are not counted: they were computed (and
// counted) once, when the table was made.
double Kernel::kernel_value(int i, int j) const {
  if (table) return tabled(i, j);
  ++svm_counters.kernel_evaluations;
  return (this->*kernel_routine)(i, j);
}

namespace {

// Writes out[start .. len-1] and leaves the earlier elements, which may already be cached,
// untouched. The product is formed in double and rounded to float once, at the end.
template <class Routine>
void fill_column(int i, int start, int len, const signed char* y, float* out, Routine k) {
  if (y) {
    for (int j = start; j < len; ++j) out[j] = static_cast<float>(y[i] * y[j] * k(i, j));
  } else {
    for (int j = start; j < len; ++j) out[j] = static_cast<float>(k(i, j));
  }
}

}  // namespace

// Each dot[j] adds its products in ascending feature order, as the sparse
// walk does; the rows are taken one at a time for every j, which keeps the
// sums independent of each other.
void Kernel::dense_dots(int i, int start, int len, double* dot) const {
  for (int j = start; j < len; ++j) dot[j] = 0;
  for (int d = 0; d < dense_dim; ++d) {
    // The row and the sums are separate arrays, as __restrict promises the compiler; dot must
    // never point into dense.
    const double* __restrict row = &dense[static_cast<size_t>(d) * count];
    const double xi = row[i];
    double* __restrict sum = dot;
    for (int j = start; j < len; ++j) sum[j] += xi * row[j];
  }
}

template <class OfDot>
void Kernel::dense_column(int i, int start, int len, const signed char* y, float* out, OfDot of_dot) const {
  // The scratch buffer belongs to the Kernel, so one object cannot compute two dense columns at
  // the same time on different threads.
  double* dot = dot_buffer.data();
  dense_dots(i, start, len, dot);
  if (y) {
    for (int j = start; j < len; ++j) out[j] = static_cast<float>(y[i] * y[j] * of_dot(j, dot[j]));
  } else {
    for (int j = start; j < len; ++j) out[j] = static_cast<float>(of_dot(j, dot[j]));
  }
}

// The three helpers below turn a dot product into a kernel value for both the sparse and the dense
// route, so the two cannot drift apart.
inline double Kernel::polynomial_of(double dot) const { return int_power(gamma * dot + coef0, degree); }

// The bracket is the squared distance between the vectors: self products 5 and 2 with dot product
// 3 give 5 + 2 - 6 = 1. It needs self_dot, which exists just for RBF.
inline double Kernel::rbf_of(int i, int j, double dot) const {
  return std::exp(-gamma * (self_dot[i] + self_dot[j] - 2 * dot));
}

inline double Kernel::sigmoid_of(double dot) const { return std::tanh(gamma * dot + coef0); }

void Kernel::kernel_column(int i, int start, int len, const signed char* y, float* out) const {
  // A column that is fully cached arrives with start equal to len and ends here.
  if (start >= len) return;
  if (table) {
    fill_column(i, start, len, y, out, [this](int a, int b) { return tabled(a, b); });
    return;
  }
  svm_counters.kernel_evaluations += len - start;
  if (dense_dim > 0) {
    switch (kernel_type) {
      case LINEAR: dense_column(i, start, len, y, out, [](int, double dot) { return dot; }); return;
      case POLY:
        dense_column(i, start, len, y, out,
                     [this](int, double dot) { return polynomial_of(dot); });
        return;
      case RBF:
        dense_column(i, start, len, y, out, [this, i](int j, double dot) { return rbf_of(i, j, dot); });
        return;
      case SIGMOID:
        dense_column(i, start, len, y, out, [this](int, double dot) { return sigmoid_of(dot); });
        return;
      default: break;
    }
  }
  // Sparse route, for vectors that did not qualify for dense rows and for precomputed kernels.
  switch (kernel_type) {
    case LINEAR: fill_column(i, start, len, y, out, [this](int a, int b) { return linear(a, b); }); break;
    case POLY: fill_column(i, start, len, y, out, [this](int a, int b) { return polynomial(a, b); }); break;
    case RBF: fill_column(i, start, len, y, out, [this](int a, int b) { return rbf(a, b); }); break;
    case SIGMOID: fill_column(i, start, len, y, out, [this](int a, int b) { return sigmoid(a, b); }); break;
    default: fill_column(i, start, len, y, out, [this](int a, int b) { return precomputed(a, b); }); break;
  }
}

double Kernel::linear(int i, int j) const { return sparse_dot(x[i], x[j]); }

double Kernel::polynomial(int i, int j) const { return polynomial_of(sparse_dot(x[i], x[j])); }

double Kernel::rbf(int i, int j) const { return rbf_of(i, j, sparse_dot(x[i], x[j])); }

double Kernel::sigmoid(int i, int j) const { return sigmoid_of(sparse_dot(x[i], x[j])); }

double Kernel::precomputed(int i, int j) const { return precomputed_kernel(x[i], x[j]); }

// i and j are current positions; table_pos follows the swaps and leads back to the fixed positions
// in the table.
double Kernel::tabled(int i, int j) const { return table->value(table_pos[i], table_pos[j]); }

// ----------------------------------------------------------- KernelCache

KernelCache::KernelCache(int l, double cache_mb) : l(l) {
  // Saturated: -m takes any real, and a double beyond the long range (or
  // nan) has no conversion.
  const double wanted = cache_mb * 1048576;
  // Written as !(wanted > 0) so that nan lands in the zero branch along with negative sizes.
  const long bytes = !(wanted > 0) ? 0 : wanted < 9e18 ? static_cast<long>(wanted) : 9000000000000000000L;
  // The budget is counted in floats of 4 bytes, less 4 per column for the headers: 1 MB and 1000
  // vectors leave 262144 - 4000 = 258144.
  free_floats = bytes / 4 - 4L * l;
  // Room for two full columns at the least. This lets the eviction loop in fetch always find
  // enough space, and keeps the column fetched last in place while the next one is fetched.
  if (free_floats < 2L * l) free_floats = 2L * l;
  entries = alloc_array<column_entry>(l, "head");
  for (int i = 0; i < l; ++i) entries[i] = column_entry();
  // The list is a ring through head: head.next is the least recently used column, head.prev the
  // most recent.
  head.next = head.prev = &head;
}

// The links live inside entries, so that array is freed after the walk.
KernelCache::~KernelCache() {
  for (column_entry* h = head.next; h != &head; h = h->next) std::free(h->data);
  std::free(entries);
}

void KernelCache::unlink(column_entry* h) {
  h->prev->next = h->next;
  h->next->prev = h->prev;
  --listed;
}

void KernelCache::link_most_recent(column_entry* h) {
  h->next = &head;
  h->prev = head.prev;
  h->prev->next = h;
  h->next->prev = h;
  ++listed;
}

// Gives the column's floats back to the budget. A length of 0 marks a header as not listed, which
// fetch and swap_variables rely on before they unlink.
void KernelCache::drop(column_entry* h) {
  unlink(h);
  std::free(h->data);
  free_floats += h->len;
  h->data = nullptr;
  h->len = 0;
}

int KernelCache::fetch(int index, float** buffer, int len) {
  column_entry* h = &entries[index];
  // Taken off the list first, so that the eviction below cannot drop the very column being
  // extended.
  if (h->len > 0) unlink(h);
  // The result is the first element the caller must compute. With 60 elements cached, a request
  // for 100 returns 60, and one for 50 returns 50: nothing to do, and the longer column is kept.
  int start = len;
  int more = len - h->len;
  if (more > 0) {
    while (free_floats < more) drop(head.next);
    // The elements already computed must survive the reallocation, since the caller fills from
    // start onwards.
    h->data = realloc_array(h->data, len, "h->data");
    free_floats -= more;
    start = h->len;
    h->len = len;
  }
  link_most_recent(h);
  *buffer = h->data;
  return start;
}

void KernelCache::swap_variables(int i, int j) {
  if (i == j) return;
  column_entry* hi = &entries[i];
  column_entry* hj = &entries[j];
  if (hi->len > 0) unlink(hi);
  if (hj->len > 0) unlink(hj);
  // The two columns trade headers. Their elements are exchanged further down, with those of the
  // other columns.
  std::swap(hi->data, hj->data);
  std::swap(hi->len, hj->len);
  if (hi->len > 0) link_most_recent(hi);
  if (hj->len > 0) link_most_recent(hj);

  // Every cached column: along the headers, read in sequence, while most
  // columns are cached (a small problem); along the list, which holds only
  // the cached ones, when they are few among many headers. Either way the
  // same columns; dropping some leaves the others' order in the list.
  if (i > j) std::swap(i, j);
  // With i = 2 and j = 7, a column of length 2 holds neither element and stays, and one of length
  // 10 swaps them. One of length 5 holds element 2 but not the value that must replace it, so it
  // is dropped.
  auto update = [&](column_entry* h) {
    if (h->len > i) {
      if (h->len > j)
        std::swap(h->data[i], h->data[j]);
      else
        drop(h);
    }
  };
  if (4L * listed >= l) {
    for (int k = 0; k < l; ++k) update(&entries[k]);
  } else {
    for (column_entry* h = head.next; h != &head;) {
      // The successor is taken before update, which may unlink h.
      column_entry* next = h->next;
      update(h);
      h = next;
    }
  }
}

// ----------------------------------------------------------------- SVC_Q

SVC_Q::SVC_Q(const sample_set& problem, const svm_settings& settings, const signed char* y_in)
    : Kernel(problem.count, problem.x, settings) {
  int l = problem.count;
  // Copied because swap_variables reorders it.
  y = alloc_array<signed char>(l, "y");
  std::memcpy(y, y_in, l);
  cache = new KernelCache(l, settings.cache_mb);
  diagonal = alloc_array<float>(l, "QD");
  // The label factor is left out: for labels of +1 and -1, y[i] * y[i] is 1.
  for (int i = 0; i < l; ++i) diagonal[i] = static_cast<float>(kernel_value(i, i));
}

SVC_Q::~SVC_Q() {
  std::free(y);
  delete cache;
  std::free(diagonal);
}

float* SVC_Q::get_column(int i, int len) {
  float* data;
  // The column belongs to the cache and may be freed by a later fetch or swap, so callers must not
  // free it or hold on to it for long.
  int start = cache->fetch(i, &data, len);
  kernel_column(i, start, len, y, data);
  return data;
}

void SVC_Q::swap_variables(int i, int j) {
  // Cached elements already include their labels, so they stay right as long as the labels move
  // along with them.
  cache->swap_variables(i, j);
  Kernel::swap_variables(i, j);
  std::swap(y[i], y[j]);
  std::swap(diagonal[i], diagonal[j]);
}

// ----------------------------------------------------------- ONE_CLASS_Q

ONE_CLASS_Q::ONE_CLASS_Q(const sample_set& problem, const svm_settings& settings)
    : Kernel(problem.count, problem.x, settings) {
  int l = problem.count;
  cache = new KernelCache(l, settings.cache_mb);
  diagonal = alloc_array<float>(l, "QD");
  for (int i = 0; i < l; ++i) diagonal[i] = static_cast<float>(kernel_value(i, i));
}

ONE_CLASS_Q::~ONE_CLASS_Q() {
  delete cache;
  std::free(diagonal);
}

float* ONE_CLASS_Q::get_column(int i, int len) {
  float* data;
  int start = cache->fetch(i, &data, len);
  // No labels here: the column holds plain kernel values.
  kernel_column(i, start, len, nullptr, data);
  return data;
}

void ONE_CLASS_Q::swap_variables(int i, int j) {
  cache->swap_variables(i, j);
  Kernel::swap_variables(i, j);
  std::swap(diagonal[i], diagonal[j]);
}

// ----------------------------------------------------------------- SVR_Q

SVR_Q::SVR_Q(const sample_set& problem, const svm_settings& settings)
    : Kernel(problem.count, problem.x, settings), l(problem.count) {
  cache = new KernelCache(l, settings.cache_mb);
  sign = alloc_array<signed char>(2 * l, "sign");
  real_index = alloc_array<int>(2 * l, "index");
  diagonal = alloc_array<float>(2 * l, "QD");
  // Two variables share each vector, with opposite signs. For l = 3, variables 1 and 4 both refer
  // to vector 1, with signs 1 and -1.
  for (int k = 0; k < l; ++k) {
    sign[k] = 1;
    sign[k + l] = -1;
    real_index[k] = real_index[k + l] = k;
    diagonal[k] = diagonal[k + l] = static_cast<float>(kernel_value(k, k));
  }
  buffer[0] = alloc_array<float>(2 * l, "buffer[0]");
  buffer[1] = alloc_array<float>(2 * l, "buffer[1]");
  buffer_turn = 0;
}

SVR_Q::~SVR_Q() {
  delete cache;
  std::free(sign);
  std::free(real_index);
  std::free(buffer[0]);
  std::free(buffer[1]);
  std::free(diagonal);
}

float* SVR_Q::get_column(int i, int len) {
  int r = real_index[i];
  float* data;
  // The cache holds whole, unsigned columns in the order of the vectors, whatever len is, because
  // after swaps the first len variables may refer to any vector. fetch thus returns 0 for a new
  // column and l for a cached one.
  if (cache->fetch(r, &data, l) < l) kernel_column(r, 0, l, nullptr, data);
  // Two buffers take turns, so a column stays valid through one further call and is overwritten by
  // the second.
  float* out = buffer[buffer_turn];
  buffer_turn = 1 - buffer_turn;
  signed char si = sign[i];
  // Signs and order are applied on the way out: signs 1 and -1 turn a kernel value of 0.5 into
  // -0.5.
  for (int j = 0; j < len; ++j) out[j] = static_cast<float>(si * sign[j]) * data[real_index[j]];
  return out;
}

void SVR_Q::swap_variables(int i, int j) {
  // The vectors and the cached columns stay where they are; just the mapping from variables to
  // them changes. Calling Kernel::swap_variables here as well would break real_index.
  std::swap(sign[i], sign[j]);
  std::swap(real_index[i], real_index[j]);
  std::swap(diagonal[i], diagonal[j]);
}
