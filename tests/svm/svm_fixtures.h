#pragma once
// In-memory sample sets for the engine's tests: dense points stored as
// sparse vectors whose sentinel carries minus the sample's position.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "data/sample_set.h"
#include "data/svm_settings.h"

class owned_set {
 public:
  owned_set() = default;
  owned_set(const owned_set&) = delete;
  owned_set& operator=(const owned_set&) = delete;

  // Appends a sample; zero features are left out of its vector.
  void add(double label, const std::vector<double>& features) {
    std::vector<sparse_feature> v;
    for (size_t i = 0; i < features.size(); ++i)
      if (features[i] != 0) v.push_back({static_cast<int32_t>(i + 1), features[i]});
    v.push_back({-static_cast<int32_t>(vectors_.size()), 0});
    vectors_.push_back(std::move(v));
    labels_.push_back(label);
    refresh();
  }

  // Appends a sample with exactly these elements (explicit zeros kept).
  void add_elements(double label, std::vector<sparse_feature> elements) {
    elements.push_back({-static_cast<int32_t>(vectors_.size()), 0});
    vectors_.push_back(std::move(elements));
    labels_.push_back(label);
    refresh();
  }

  const sample_set* set() const { return &set_; }
  sample_set* set() { return &set_; }
  int size() const { return static_cast<int>(labels_.size()); }

 private:
  void refresh() {
    pointers_.clear();
    for (auto& v : vectors_) pointers_.push_back(v.data());
    set_.count = static_cast<int32_t>(labels_.size());
    set_.y = labels_.data();
    set_.x = pointers_.data();
  }
  std::vector<std::vector<sparse_feature>> vectors_;
  std::vector<double> labels_;
  std::vector<sparse_feature*> pointers_;
  sample_set set_;
};

// Two classes of equal size (labels +1 / -1 alternating) split by a sphere;
// a fraction `noise` of the points is drawn from the other side.
inline void make_two_class(owned_set& out, int n, int dims, unsigned seed, double noise = 0.1) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::uniform_real_distribution<double> coin(0, 1);
  for (int i = 0; i < n; ++i) {
    double label = i % 2 == 0 ? 1 : -1;
    bool inside = (label > 0) != (coin(gen) < noise);
    std::vector<double> x(dims);
    for (;;) {
      double r2 = 0;
      for (auto& v : x) {
        v = u(gen);
        r2 += v * v;
      }
      if ((r2 < 0.32 * dims) == inside) break;
    }
    out.add(label, x);
  }
}

// `classes` classes (labels 1 .. classes) by the sector of the first two
// coordinates.
inline void make_multi_class(owned_set& out, int n, int classes, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int i = 0; i < n; ++i) {
    std::vector<double> x = {u(gen), u(gen), u(gen)};
    double angle = std::atan2(x[1], x[0]) + M_PI;
    int c = static_cast<int>(angle / (2 * M_PI) * classes) % classes;
    out.add(c + 1, x);
  }
}

// A smooth target with noise.
inline void make_regression(owned_set& out, int n, int dims, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::normal_distribution<double> noise(0, 0.1);
  for (int i = 0; i < n; ++i) {
    std::vector<double> x(dims);
    for (auto& v : x) v = u(gen);
    out.add(std::sin(2 * x[0]) + 0.5 * x[1] + noise(gen), x);
  }
}

// Kernel settings for the kernel types the tests cover.
inline svm_settings kernel_settings(int kernel_type) {
  svm_settings s;
  s.kernel_type = kernel_type;
  s.degree = 2;
  s.gamma = kernel_type == SIGMOID ? 0.2 : 0.5;
  s.coef0 = kernel_type == SIGMOID ? -0.5 : 1;
  s.cache_mb = 1;
  return s;
}

inline const char* kernel_name(int kernel_type) {
  static const char* const names[] = {"linear", "polynomial", "rbf", "sigmoid", "precomputed"};
  return names[kernel_type];
}
