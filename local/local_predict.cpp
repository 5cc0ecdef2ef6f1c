/*
 * Routes a query vector to a local model and reads a label or probability from it. The first point
 * of the nearest tree node gives a sample id, which indexes lpm_ind in the point table, and that
 * entry picks the model. The vote does the same for up to k nearby points and combines their
 * models' labels.
 */
#include "local/local_predict.h"

#include <cstdio>
#include <cstdlib>

#include "covertree/cover_tree.h"
#include "covertree/label_vote.h"
#include "covertree/queries.h"
#include "data/alloc.h"
#include "data/read_failure.h"
#include "local/local_machine.h"
#include "local/machine_model.h"

trained_svm* model_of_point(const machine_model* m, const sparse_feature* point) {
  const int id = sample_id(point);
  const sample_set* prob = m->points();
  // A tree over centres alone can meet ids beyond its own count, so stored_points sets the bound
  // when present.
  const int table_size = m->stored_points ? m->stored_points->count : prob ? prob->count : 0;
  // A missing table or an id out of range becomes -1, so the check below handles it like an
  // unassigned point.
  const int model = (prob && id >= 0 && id < table_size) ? prob->lpm_ind[id] : -1;
  if (model < 0 || model >= m->n_local_probs || m->local_models[model] == nullptr) {
    fail_run(false, "No local model for the nearest training point %d.\n", id);
  }
  return m->local_models[model];
}

trained_svm* model_for_point(const machine_model* m, tree_search& search, sparse_feature* x,
                             const ct_node* nearest) {
  if (nearest != nullptr) return model_of_point(m, nearest->x()[0]);
  prepare_query(*m->tree, search, x);
  return model_of_point(m, nearest_node(*m->tree, search, x)->x()[0]);
}

bool lacks_probabilities(const machine_model* m) {
  // One-class models are passed over because positive_probability answers 1 or 0 for them without
  // probA and probB.
  for (int p = 0; p < m->n_local_probs; ++p) {
    const trained_svm* model = m->local_models[p];
    if (model && model->nr_class >= 2 && (model->probA == nullptr || model->probB == nullptr)) return true;
  }
  return false;
}

double positive_probability(const machine_model* m, tree_search& search, sparse_feature* x,
                            const ct_node* nearest) {
  const trained_svm* model = model_for_point(m, search, x, nearest);
  const int classes = model->nr_class;
  int pos = -1;
  for (int c = 0; c < classes && model->label; ++c)
    if (model->label[c] == 1) pos = c;
  if (pos < 0) return 0;
  // Tested before probA and probB, since a model that knows only class 1 needs neither.
  if (classes == 1) return 1;
  if (model->probA == nullptr || model->probB == nullptr) return 0;

  // Few classes in practice; a fixed buffer keeps the call allocation-free.
  constexpr int max_stack_classes = 64;
  double stack_probs[max_stack_classes] = {};
  double* probs = stack_probs;
  if (classes > max_stack_classes) {
    probs = alloc_array<double>(classes, "prob_estimates");
    for (int c = 0; c < classes; ++c) probs[c] = 0;
  }
  predict_with_probabilities(model, x, probs);
  // Copied out before the free, as probs may be the heap block.
  const double p = probs[pos];
  if (probs != stack_probs) std::free(probs);
  return p;
}

double positive_probability(local_machine* machine, sparse_feature* x) {
  return positive_probability(machine->model.get(), *machine->search, x);
}

double center_vote_label(const machine_model* m, tree_search& search, sparse_feature* x, int k,
                         double* labels) {
  prepare_query(*m->tree, search, x);
  const node_set* candidates = knn_candidates(*m->tree, search, x, k);
  int voters = 0;
  visit_nearest_points(search, candidates, k, [&](const ct_node* node, int t) {
    labels[voters++] = predict_label(model_of_point(m, node->x()[t]), x);
  });
  // Passing voters rather than k keeps unfilled slots of labels out of the vote when fewer points
  // are visited.
  return majority_label(labels, voters);
}
