// SVM-section target: the bytes are one section of a model file, read
// against a fixed table of ten points as the model-file reader reads each of
// its sections. A section that reads must predict (with probabilities where
// it has them) on every point; one that does not must say why, with the
// stream's failure message.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/read_failure.h"
#include "fuzz/targets.h"
#include "svm/trained_svm.h"

namespace {

// Ten points of two features, each ending with its own sentinel -i whose
// value is the point's self value (as a model file stores them).
struct point_table {
  std::vector<std::vector<sparse_feature>> vectors;
  std::vector<sparse_feature*> x;
  std::vector<double> y;
  sample_set set{};
  point_table() {
    for (int i = 0; i < 10; ++i) {
      const double a = 0.25 * i - 1, b = i % 3 - 1.0;
      vectors.push_back({{1, a}, {2, b}, {-i, a * a + b * b}});
      y.push_back(i % 2 ? 1 : -1);
    }
    for (auto& v : vectors) x.push_back(v.data());
    set.count = 10;
    set.x = x.data();
    set.y = y.data();
  }
};

}  // namespace

std::string fuzz_svm_section(const std::uint8_t* data, std::size_t size) {
  static point_table points;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::FILE* f = bytes.empty() ? std::tmpfile() : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  if (f == nullptr) return "";
  read_failure failure;
  trained_svm* model = read_svm_section(f, &points.set, stream_end(f), &failure);
  std::fclose(f);
  if (model == nullptr) return failure.message == "Error n svm_load_model2\n" ? "" : "refused without its message";
  std::string problem;
  if (model->nr_class < 1 || model->total_sv < 0) problem = "read a model without classes";
  for (int i = 0; i < points.set.count && problem.empty(); ++i) {
    predict_label(model, points.set.x[i]);
    if (model->nr_class <= 64) {
      double probabilities[64];
      predict_with_probabilities(model, points.set.x[i], probabilities);
    }
  }
  free_trained_svm(model);
  return problem;
}
