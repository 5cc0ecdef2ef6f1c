/*
 * Sets up and tears down the run object: construction ties the caller's parameters and training
 * set to an optional class-1 subset and a selector with its scratch buffer, leaving the model and
 * search empty until training.
 */
#include "local/local_machine.h"

#include <cstdlib>

#include "covertree/cover_tree.h"
#include "local/machine_model.h"
#include "covertree/tree_search.h"
#include "data/alloc.h"

model_selector::model_selector(int measure)
    : measure(measure), dist_buf(alloc_array<double>(dist_buf_size, "dist_buf")) {}

model_selector::~model_selector() { std::free(dist_buf); }

namespace {

// The samples labelled exactly 1, in dataset order; vectors shared.
sample_set* collect_positives(const sample_set* train) {
  // Counting first lets both arrays be allocated at their exact size: labels 1, -1, 1 give count
  // 2, filled from samples 0 and 2.
  int count = 0;
  for (int i = 0; i < train->count; ++i)
    if (train->y[i] == 1) ++count;
  auto* positives = new sample_set;
  positives->count = count;
  positives->y = alloc_array<double>(count, "positives->y");
  positives->x = alloc_array<sparse_feature*>(count, "positives->x");
  int k = 0;
  for (int i = 0; i < train->count; ++i) {
    if (train->y[i] != 1) continue;
    positives->y[k] = train->y[i];
    positives->x[k] = train->x[i];
    ++k;
  }
  return positives;
}

}  // namespace

local_machine::local_machine(lkm_param* lkm, sample_set* train)
    : lkm(lkm),
      train(train),
      positives(lkm->add_positives == 1 ? collect_positives(train) : nullptr),
      prob(nullptr),
      selector(std::make_unique<model_selector>(lkm->selection_measure)) {}

local_machine::~local_machine() {
  selector.reset();
  // The search state works over the tree that the model owns, so it goes first.
  search.reset();
  model.reset();
  if (positives) {
    std::free(positives->y);
    std::free(positives->x);
    delete positives;
  }
}
