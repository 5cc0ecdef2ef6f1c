// Model-file target: the bytes are a model file. It is loaded as the
// predictor loads it, once restoring the stored tree and once building a tree
// over the centres; a file that loads is then queried and its local models
// predict, so that a structure the reader accepted but cannot serve shows up.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/queries.h"
#include "data/read_failure.h"
#include "fuzz/targets.h"
#include "local/machine_model.h"
#include "local/model_file.h"
#include "svm/trained_svm.h"

namespace {

// The local model that prediction would take for a tree point, or null where
// the predictor stops with its "no local model" message.
const trained_svm* model_of(const machine_model* m, const sparse_feature* point) {
  const int id = sample_id(point);
  if (id < 0 || id >= m->stored_points->count) return nullptr;
  const int model = m->points()->lpm_ind[id];
  if (model < 0 || model >= m->n_local_probs) return nullptr;
  return m->local_models[model];
}

void predict_with(const trained_svm* model, const sparse_feature* x) {
  if (model == nullptr) return;
  predict_label(model, x);
  if (model->nr_class <= 64) {
    double probabilities[64];
    predict_with_probabilities(model, x, probabilities);
  }
}

// A copy of `x` ending with the sentinel -id: a test point of the same shape.
std::vector<sparse_feature> query_copy(const sparse_feature* x, int id) {
  std::vector<sparse_feature> q;
  for (; x->index > 0; ++x) q.push_back(*x);
  q.push_back({-id, 0});
  return q;
}

std::string exercise(const machine_model* m, int mode) {
  const cover_tree* ct = m->tree.get();
  if (ct->tree == nullptr || ct->tree->prob == nullptr || m->stored_points == nullptr) return "loaded without a tree";
  if (ct->param == nullptr) return "loaded without settings";
  for (int t = 0; t < m->n_local_probs; ++t)
    if (m->local_models[t] == nullptr) return "loaded with a missing local model";
  std::vector<std::vector<sparse_feature>> queries;
  for (int i = 0; i < m->stored_points->count && i < 2; ++i) queries.push_back(query_copy(m->stored_points->x[i], i));
  queries.push_back({{1, 0.5}, {2, -1}, {0, 0}});
  tree_search search(*ct);
  for (auto& q : queries) {
    prepare_query(*ct, search, q.data());
    const ct_node* nearest = nearest_node(*ct, search, q.data());
    if (nearest == nullptr) return "no nearest node";
    predict_with(model_of(m, nearest->x()[0]), q.data());
    if (mode != 0) {
      const node_set* candidates = knn_candidates(*ct, search, q.data(), 3);
      if (candidates == nullptr) return "no candidates";
      for (int j = 0; j < candidates->count && j < 3; ++j) predict_with(model_of(m, candidates->s[j]->x()[0]), q.data());
    }
  }
  return "";
}

std::string load_and_use(const std::string& bytes, int mode) {
  // fmemopen refuses an empty buffer; an empty file reads the same.
  std::FILE* f = bytes.empty() ? std::tmpfile() : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  if (f == nullptr) return "";
  auto* m = new machine_model(new cover_tree(nullptr, -1, true), mode);
  // Inputs are small: a pool of a few nodes at a time keeps each run fast.
  m->tree->pool_step = 64;
  read_failure failure;
  const bool loaded = read_model_stream(m, f, "fuzz.model", &failure);
  std::fclose(f);
  std::string problem;
  if (!loaded) {
    if (failure.message.empty()) problem = "refused without a message";
  } else {
    problem = exercise(m, mode);
  }
  svm_settings* settings = m->tree->param;  // the reader's, not the tree's
  delete m;
  std::free(settings);
  return problem;
}

}  // namespace

std::string fuzz_model_file(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (int mode : {0, 1}) {
    std::string problem = load_and_use(bytes, mode);
    if (!problem.empty()) return "retrieval mode " + std::to_string(mode) + ": " + problem;
  }
  return "";
}
