#pragma once
// Small labelled point sets for the local-machine tests, stored as sparse
// vectors whose sentinels carry their ids like a dataset's.
#include <vector>

#include "data/kernel.h"
#include "data/sample_set.h"

class dense_points {
 public:
  // Rows of coordinates, one label per row. Coordinate c is feature c + 1;
  // zeros are stored too, which the kernels handle like absent features.
  dense_points(const std::vector<std::vector<double>>& rows, const std::vector<double>& labels)
      : vectors_(rows.size()), pointers_(rows.size()), labels_(labels) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (std::size_t c = 0; c < rows[i].size(); ++c)
        vectors_[i].push_back({static_cast<int32_t>(c + 1), rows[i][c]});
      vectors_[i].push_back({-static_cast<int32_t>(i), 0.0});
      pointers_[i] = vectors_[i].data();
    }
    set_.count = static_cast<int32_t>(rows.size());
    set_.x = pointers_.data();
    set_.y = labels_.data();
  }
  dense_points(const dense_points&) = delete;
  dense_points& operator=(const dense_points&) = delete;

  // Writes every vector's squared norm into its sentinel, as the tree does.
  void set_self_values() {
    svm_settings rbf;
    rbf.kernel_type = RBF;
    for (sparse_feature* x : pointers_) compute_self_value(x, rbf);
  }

  sample_set* set() { return &set_; }
  sparse_feature* x(int i) { return pointers_[i]; }

 private:
  std::vector<std::vector<sparse_feature>> vectors_;
  std::vector<sparse_feature*> pointers_;
  std::vector<double> labels_;
  sample_set set_;
};

// One-dimensional points at the given positions.
inline std::vector<std::vector<double>> on_a_line(const std::vector<double>& positions) {
  std::vector<std::vector<double>> rows;
  for (double p : positions) rows.push_back({p});
  return rows;
}
