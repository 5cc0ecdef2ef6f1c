#pragma once
// Kernel values among one fixed set of vectors, computed once for a series
// of trainings on subsets of it: model selection trains ten folds for every
// C value on the same neighbourhood and width, and each of those trainings
// would otherwise compute most of the same kernel values again.
//
// While a table is active on a thread, every Kernel built on that thread
// whose vectors all belong to the table's set, and whose kernel parameters
// are the table's, reads its values from the table. The table holds the
// very doubles the Kernel would compute, so a training gives the same model
// with or without it.
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "data/sample_set.h"
#include "data/svm_settings.h"

class kernel_table {
 public:
  // Largest set worth a table: count^2 doubles, 32 MB at 2048 points.
  static constexpr int max_points = 2048;

  // K(x[a], x[b]) for every pair of the first `count` vectors, with the
  // kernel of `settings`. The vectors must outlive the table.
  kernel_table(sparse_feature* const* x, int count, const svm_settings& settings);

  // Position of v in the set; -1 when v is not in it.
  int position(const sparse_feature* v) const;
  double value(int a, int b) const { return values_[static_cast<size_t>(a) * count_ + b]; }
  // Whether the table holds the kernel these settings define.
  bool serves(const svm_settings& s) const;

 private:
  int count_;
  int kernel_type_;
  int degree_;
  double gamma_;
  double coef0_;
  std::unordered_map<const sparse_feature*, int> positions_;
  std::vector<double> values_;
};

// Makes `table` (may be null: none) the active table of this thread for the
// scope's lifetime and reinstates the previous one after.
class kernel_table_scope {
 public:
  explicit kernel_table_scope(const kernel_table* table);
  ~kernel_table_scope();
  kernel_table_scope(const kernel_table_scope&) = delete;
  kernel_table_scope& operator=(const kernel_table_scope&) = delete;

 private:
  const kernel_table* previous_;
};

// The active table of this thread, or null.
const kernel_table* active_kernel_table();
