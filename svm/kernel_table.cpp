#include "svm/kernel_table.h"

#include "svm/q_matrix.h"

namespace {

thread_local const kernel_table* active_table = nullptr;

// Kernels whose value does not depend on the order of its two vectors; the
// precomputed kernel does, and is never tabled.
bool symmetric_kernel(int kernel_type) { return kernel_type >= LINEAR && kernel_type <= SIGMOID; }

// The Kernel's own values, so that the table holds exactly what a training
// without it would compute.
class value_source final : public Kernel {
 public:
  value_source(int l, sparse_feature* const* x, const svm_settings& settings) : Kernel(l, x, settings) {}
  float* get_column(int, int) override { return nullptr; }
  float* get_diagonal() override { return nullptr; }
  double at(int i, int j) const { return kernel_value(i, j); }
};

}  // namespace

kernel_table::kernel_table(sparse_feature* const* x, int count, const svm_settings& settings)
    : count_(count < 0 ? 0 : count),
      kernel_type_(settings.kernel_type),
      degree_(settings.degree),
      gamma_(settings.gamma),
      coef0_(settings.coef0),
      values_(symmetric_kernel(settings.kernel_type) ? static_cast<size_t>(count_) * count_ : 0) {
  if (!symmetric_kernel(kernel_type_)) return;
  positions_.reserve(count_);
  for (int a = 0; a < count_; ++a) positions_.emplace(x[a], a);
  if (count_ == 0) return;
  // Every kernel of the engine is symmetric to the last bit (sums of the
  // same products in the same order), so each pair is computed once.
  const value_source source(count_, x, settings);
  for (int a = 0; a < count_; ++a)
    for (int b = a; b < count_; ++b) {
      const double v = source.at(a, b);
      values_[static_cast<size_t>(a) * count_ + b] = v;
      values_[static_cast<size_t>(b) * count_ + a] = v;
    }
}

int kernel_table::position(const sparse_feature* v) const {
  const auto found = positions_.find(v);
  return found == positions_.end() ? -1 : found->second;
}

bool kernel_table::serves(const svm_settings& s) const {
  return symmetric_kernel(kernel_type_) && s.kernel_type == kernel_type_ && s.degree == degree_ && s.gamma == gamma_ && s.coef0 == coef0_;
}

kernel_table_scope::kernel_table_scope(const kernel_table* table) : previous_(active_table) {
  active_table = table;
}

kernel_table_scope::~kernel_table_scope() { active_table = previous_; }

const kernel_table* active_kernel_table() { return active_table; }
