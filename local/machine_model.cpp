/*
 * Keeps problems and models in two parallel arrays of length n_local_probs, so one index names a
 * problem and its model; releasing a problem empties its slot without shifting the others.
 */
#include "local/machine_model.h"

#include <cstdlib>

#include "data/alloc.h"

machine_model::machine_model(cover_tree* tree_, int retrieval_mode_)
    : tree(tree_), retrieval_mode(retrieval_mode_) {}

machine_model::~machine_model() {
  clear_problems();
  // Member destructors run only after this body, so the tree is reset here to go before the
  // vectors.
  tree.reset();
  // The model file's vectors are referenced by the models and by the
  // tree's point table freed above; they go last.
  if (stored_points != nullptr) {
    for (int i = 0; i < stored_points->count; ++i)
      if (stored_points->x != nullptr) std::free(stored_points->x[i]);
    free_point_table(stored_points);
  }
}

int machine_model::append_problem(int count) {
  const int p = n_local_probs++;
  // For p = 2 the count is already 3, so both arrays gain slot 2; growing may move the arrays,
  // never the records.
  problems = realloc_array(problems, n_local_probs, "l_probs[n_local_probs-1]");
  local_models = realloc_array(local_models, n_local_probs, "local_models");
  local_problem* pr = alloc_array<local_problem>(1, "l_probs[n_local_probs-1]");
  *pr = local_problem{};
  pr->count = count;
  pr->ids = alloc_array<int32_t>(count, "pr->x");
  problems[p] = pr;
  local_models[p] = nullptr;
  return p;
}

void machine_model::release_problem(int p) {
  local_problem* pr = problems[p];
  if (pr == nullptr) return;
  std::free(pr->ids);
  std::free(pr);
  problems[p] = nullptr;
}

void machine_model::clear_problems() {
  for (int i = 0; i < n_local_probs; ++i) {
    // A record read from a model file has a count and models but null problems; a failed read
    // leaves null model slots.
    if (problems != nullptr) release_problem(i);
    if (local_models != nullptr && local_models[i] != nullptr) free_trained_svm(local_models[i]);
  }
  std::free(problems);
  std::free(local_models);
  problems = nullptr;
  local_models = nullptr;
  n_local_probs = 0;
}
