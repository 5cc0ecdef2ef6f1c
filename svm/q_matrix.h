#pragma once
// The matrices the SMO solver works on: Q(i, j) = y_i y_j K(x_i, x_j) for
// classification, K(x_i, x_j) for one-class, and the 2l-variable matrix of
// regression. Never stored whole: columns are computed on demand and cached
// as floats within a memory budget.
#include <vector>

#include "data/sample_set.h"
#include "data/svm_settings.h"

class kernel_table;

// What the solver sees of a problem.
class QMatrix {
 public:
  // Q(i, j) for j = 0 .. len-1 in the current variable order. The array
  // belongs to the matrix and stays valid across the next get_column call.
  virtual float* get_column(int i, int len) = 0;
  // Q(i, i) for every variable, current order.
  virtual float* get_diagonal() = 0;
  // Exchanges variables i and j in every per-variable array.
  virtual void swap_variables(int i, int j) = 0;
  virtual ~QMatrix() = default;
};

// Kernel values between the training vectors of one problem, kept in the
// solver's variable order. Holds its own copy of the pointer array; the
// vectors are the caller's and must outlive it. Values come from the
// thread's active kernel_table when it holds them all (kernel_table.h).
class Kernel : public QMatrix {
 public:
  Kernel(int l, sparse_feature* const* x, const svm_settings& settings);
  ~Kernel() override;
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  void swap_variables(int i, int j) override;

  // Whether the kernel columns come from dense rows of the vectors.
  bool uses_dense_rows() const { return dense_dim > 0; }

 protected:
  // The kernel of x[i] and x[j]; counts one kernel evaluation.
  double kernel_value(int i, int j) const;
  // out[j] = K(x[i], x[j]) for j = start .. len-1, times y[i] y[j] when y is
  // given, rounded to float; counts len - start kernel evaluations. The
  // kernel is chosen once per column rather than once per entry.
  void kernel_column(int i, int start, int len, const signed char* y, float* out) const;

 private:
  double linear(int i, int j) const;
  double polynomial(int i, int j) const;
  double rbf(int i, int j) const;
  double sigmoid(int i, int j) const;
  double precomputed(int i, int j) const;
  // The formulas from the dot product x[i]·x[j], shared by the sparse and
  // the dense columns so that both give the same double.
  double polynomial_of(double dot) const;
  double rbf_of(int i, int j, double dot) const;
  double sigmoid_of(double dot) const;
  double tabled(int i, int j) const;
  void use_active_table(int l, const svm_settings& settings);
  void use_dense_rows(int l);
  // dot[j] = x[i] . x[j] for j = start .. len-1 from the dense rows.
  void dense_dots(int i, int start, int len, double* dot) const;
  template <class OfDot>
  void dense_column(int i, int start, int len, const signed char* y, float* out, OfDot of_dot) const;

  double (Kernel::*kernel_routine)(int i, int j) const;  // chosen once from kernel_type
  const sparse_feature** x;  // l vector pointers, permuted by swaps
  double* self_dot;          // x[i]·x[i] for the rbf kernel; null otherwise
  int kernel_type;
  int degree;
  double gamma;
  double coef0;
  const kernel_table* table = nullptr;  // serves every value when set
  std::vector<int> table_pos;           // per variable: its position in the table
  // When every vector is a few finite values of indices 1..dense_dim, the
  // vectors again as dense_dim rows of l values (absent ones 0), in the
  // variable order: row d holds feature d + 1 of every variable, so the
  // dot products of a column stream through memory.
  int dense_dim = 0;
  int count = 0;  // l
  std::vector<double> dense;
  mutable std::vector<double> dot_buffer;  // l dot products of the column in the making
};

// Least-recently-used cache of float columns of a matrix with l columns.
// Invariant: an entry is in the list exactly when its length is > 0, and
// free_floats plus the lengths of all entries is the budget.
class KernelCache {
 public:
  // The budget is the integer part of cache_mb * 1048576 bytes, less 16
  // bytes per column header, and never less than two full columns.
  KernelCache(int l, double cache_mb);
  ~KernelCache();
  KernelCache(const KernelCache&) = delete;
  KernelCache& operator=(const KernelCache&) = delete;

  // Makes column `index` hold `len` entries and the most recently used one;
  // *buffer receives it. Returns the first position the caller must
  // compute (>= len: nothing to compute).
  int fetch(int index, float** buffer, int len);
  // Exchanges columns i and j and positions i and j inside every column;
  // a column covering only the smaller position is dropped.
  void swap_variables(int i, int j);

  // Float slots still free in the budget.
  long free_floats_left() const { return free_floats; }

 private:
  struct column_entry {
    column_entry* prev = nullptr;
    column_entry* next = nullptr;
    float* data = nullptr;  // null when nothing is cached
    int len = 0;            // entries 0 .. len-1 of data are valid
  };
  void unlink(column_entry* h);
  void link_most_recent(column_entry* h);
  void drop(column_entry* h);

  int l;
  long free_floats;
  column_entry* entries;  // l headers
  column_entry head;      // list sentinel: head.next is the least recently used
  int listed = 0;         // entries in the list (cached columns)
};

// Classification: Q(i, j) = y_i y_j K(x_i, x_j).
class SVC_Q : public Kernel {
 public:
  SVC_Q(const sample_set& problem, const svm_settings& settings, const signed char* y);
  ~SVC_Q() override;
  float* get_column(int i, int len) override;
  float* get_diagonal() override { return diagonal; }
  void swap_variables(int i, int j) override;

 private:
  signed char* y;
  KernelCache* cache;
  float* diagonal;
};

// One-class: Q(i, j) = K(x_i, x_j).
class ONE_CLASS_Q : public Kernel {
 public:
  ONE_CLASS_Q(const sample_set& problem, const svm_settings& settings);
  ~ONE_CLASS_Q() override;
  float* get_column(int i, int len) override;
  float* get_diagonal() override { return diagonal; }
  void swap_variables(int i, int j) override;

 private:
  KernelCache* cache;
  float* diagonal;
};

// Regression: 2l variables over l vectors; variable k < l is vector k with
// sign +1, variable k + l the same vector with sign -1. The cache holds
// whole real columns in training order and is never permuted.
class SVR_Q : public Kernel {
 public:
  SVR_Q(const sample_set& problem, const svm_settings& settings);
  ~SVR_Q() override;
  // The returned buffer stays valid until the second following call.
  float* get_column(int i, int len) override;
  float* get_diagonal() override { return diagonal; }
  void swap_variables(int i, int j) override;

 private:
  int l;
  KernelCache* cache;
  signed char* sign;  // 2l signs
  int* real_index;    // 2l vector positions
  int buffer_turn;    // buffer to fill next, 0 or 1
  float* buffer[2];   // 2l floats each
  float* diagonal;    // 2l entries
};
