#include "local/train_local.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "covertree/cover_tree.h"
#include "data/alloc.h"
#include "data/read_failure.h"
#include "local/gamma.h"
#include "local/local_problems.h"
#include "local/model_selection.h"
#include "svm/trained_svm.h"

namespace {

// The problem's labels and vectors, followed by every positive sample whose
// vector is not already among the problem's entries labelled 1. Holds
// pointers only.
sample_set* with_positives(const sample_set* p, const sample_set* positives) {
  std::vector<const sparse_feature*> present;
  for (int i = 0; i < p->count; ++i)
    if (p->y[i] == 1) present.push_back(p->x[i]);
  std::sort(present.begin(), present.end());

  auto* t = static_cast<sample_set*>(malloc_or_exit(sizeof(sample_set), "pr"));
  *t = sample_set{};
  const int room = p->count + positives->count;
  t->x = alloc_array<sparse_feature*>(room, "pr->x");
  t->y = alloc_array<double>(room, "pr->y");
  std::copy(p->x, p->x + p->count, t->x);
  std::copy(p->y, p->y + p->count, t->y);
  t->count = p->count;
  for (int i = 0; i < positives->count; ++i) {
    if (std::binary_search(present.begin(), present.end(), positives->x[i])) continue;
    t->x[t->count] = positives->x[i];
    t->y[t->count] = positives->y[i];
    ++t->count;
  }
  return t;
}

void free_temporary_set(sample_set* t) {
  std::free(t->x);
  std::free(t->y);
  std::free(t);
}

void print_progress(int number, const svm_settings& global, const svm_settings& s,
                    bool class_weighted, bool shrinking_off, int n_local_probs, int size) {
  const char* tail = shrinking_off ? " - shrinking deactivated]: " : "]: ";
  if (class_weighted)
    std::printf("train the %d local SVM model [c %f, cw1 %f, g %f --> %f, tot %d, size %d%s", number,
                global.C, s.weights[0], global.gamma, s.gamma, n_local_probs, size, tail);
  else
    std::printf("train the %d local SVM model [c %f, g %f --> %f, tot %d, size %d%s", number,
                global.C, global.gamma, s.gamma, n_local_probs, size, tail);
  std::fflush(stdout);
}

// Per-problem selection of C and gamma on t (cut to K points). A selected
// negative gamma becomes this problem's estimate; a fixed width is kept.
void select_in_problem(local_machine* lm, sample_set* t, svm_settings* s) {
  const lkm_param* lkm = lm->lkm;
  select_per_problem(lm->selector, t, s, grid_view<double>(lkm->c_grid, lkm->c_grid_count),
                     grid_view<double>(lkm->g_grid, lkm->g_grid_count), lm->ct->KP / 2, lm->ct->K);
  if (s->gamma < 0) s->gamma = estimate_gamma(lm->selector, t, -s->gamma);
}

}  // namespace

bool auto_class_weight(svm_settings* s, const sample_set* training_set) {
  if (s->weight_count < 1 || !s->weights || !s->weight_labels) return false;
  if (!(s->weights[0] < 0) || s->weight_labels[0] != 1) return false;
  const int n = training_set->count;
  int npos = 0;
  for (int i = 0; i < n; ++i)
    if (training_set->y[i] == 1) ++npos;
  if (npos < 2)
    s->weights[0] = 1;
  else
    s->weights[0] = std::min(static_cast<double>(n) / npos * std::fabs(s->weights[0]),
                             max_auto_class_weight);
  return true;
}

selection_grids selection_grids_of(const lkm_param& lkm, int n_points) {
  selection_grids grids;
  for (int i = 0; i < lkm.k_grid_count; ++i) {
    const int K = std::min(lkm.k_grid[i], n_points);
    grids.k.push_back(K);
    grids.kp.push_back(static_cast<int>(K * lkm.kp_fraction));
  }
  return grids;
}

void run_model_selection(local_machine* lm) {
  lkm_param* lkm = lm->lkm;
  if (lkm->selection_mode == 0 || lm->prob == nullptr) return;
  const svm_settings* global = lkm->param;
  const selection_grids grids = selection_grids_of(*lkm, lm->prob->count);
  if (grids.k.empty()) {
    fail_run(false, "local model selection needs at least one K value (-N)\n");
  }
  // Drawn once at the largest K and cut for the smaller ones.
  const int size = *std::max_element(grids.k.begin(), grids.k.end());
  const neighbourhood_list nbs = draw_selection_neighbourhoods(
      lm->ct, lkm->selection_models, size, grids.kp[0], lkm->balance_threshold);

  const grid_view<double> c_grid(lkm->c_grid, lkm->c_grid_count);
  if (global->kernel_type == LINEAR) {
    const double unit_width = 1.0;
    select_local_model(lm->selector, nbs, lkm, c_grid, grid_view<double>(&unit_width, 1), grids.k,
                       grids.kp);
  } else if (global->kernel_type == RBF) {
    select_local_model(lm->selector, nbs, lkm, c_grid, grid_view<double>(lkm->g_grid, lkm->g_grid_count),
                       grids.k, grids.kp);
  }
  // The polynomial kernel has no selection: its neighbourhoods are only drawn.
}

void train_local_models(local_machine* lm) {
  lkm_param* lkm = lm->lkm;
  svm_settings* global = lkm->param;

  if (!lm->train || lm->train->count < 1) {
    fail_run(false, "no training samples: nothing to train\n");
  }
  lm->ct = new cover_tree(global, lkm->relaxation, 0, lkm->silent);
  cover_tree* ct = lm->ct;
  lm->prob = add_points(ct, lm->train);

  run_model_selection(lm);

  ct->K = lkm->K;
  ct->KP = lkm->KP;
  createLocalProbs(ct);

  const bool estimate = global->kernel_type == RBF && global->gamma < 0;
  const double q0 = -global->gamma;

  shrinking_policy policy;
  int number = 1;
  for (int p = 0; p < ct->n_local_probs; ++p) {
    sample_set* problem = ct->l_probs[p];
    sample_set* t = lkm->add_positives == 1 && lm->positives
                        ? with_positives(problem, lm->positives)
                        : problem;
    svm_settings* s = copy_settings(global);
    if (estimate) s->gamma = estimate_gamma(lm->selector, t, q0);
    if (lkm->selection_mode == 2) select_in_problem(lm, t, s);

    const bool class_weighted = auto_class_weight(s, t);
    const bool shrinking_off = policy.fires();
    if (shrinking_off) s->shrinking = 0;

    if (!lkm->silent) {
      print_progress(number, *global, *s, class_weighted, shrinking_off, ct->n_local_probs,
                     t->count);
      ++number;
    }
    trained_svm* m = train_svm(t, s);
    if (t != problem) free_temporary_set(t);
    if (!lkm->silent) std::printf("\n");

    policy.record(*s);
    ct->local_models[p] = m;
    // Prediction never reads the weights, and nothing else frees the copy's
    // arrays that the model's settings share: the model forgets them.
    m->settings.weight_count = 0;
    m->settings.weight_labels = nullptr;
    m->settings.weights = nullptr;
    free_settings_arrays(s);
    std::free(s);
  }
}
