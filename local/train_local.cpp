#include "local/train_local.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/node_pool.h"
#include "covertree/tree_search.h"
#include "data/alloc.h"
#include "data/ordered_tasks.h"
#include "data/task_output.h"
#include "data/read_failure.h"
#include "local/gamma.h"
#include "local/local_problems.h"
#include "local/machine_model.h"
#include "local/model_selection.h"
#include "svm/model_bytes.h"
#include "svm/trained_svm.h"

namespace {

// Appends to problem set t every positive sample whose vector is not
// already among its entries labelled 1 (t has the room for all of them).
void append_positives(problem_set* t, const sample_set* positives) {
  const sample_set* members = t->get();
  std::vector<const sparse_feature*> present;
  for (int i = 0; i < members->count; ++i)
    if (members->y[i] == 1) present.push_back(members->x[i]);
  std::sort(present.begin(), present.end());
  for (int i = 0; i < positives->count; ++i) {
    if (std::binary_search(present.begin(), present.end(), positives->x[i])) continue;
    t->append(positives->x[i], positives->y[i]);
  }
}

void print_progress(int number, const svm_settings& global, const svm_settings& s,
                    bool class_weighted, bool shrinking_off, int n_local_probs, int size) {
  const char* tail = shrinking_off ? " - shrinking deactivated]: " : "]: ";
  if (class_weighted)
    out_printf("train the %d local SVM model [c %f, cw1 %f, g %f --> %f, tot %d, size %d%s", number,
               global.C, s.weights[0], global.gamma, s.gamma, n_local_probs, size, tail);
  else
    out_printf("train the %d local SVM model [c %f, g %f --> %f, tot %d, size %d%s", number,
               global.C, global.gamma, s.gamma, n_local_probs, size, tail);
  out_flush();
}

// Per-problem selection of C and gamma on t (cut to K points). A selected
// negative gamma becomes this problem's estimate; a fixed width is kept.
void select_in_problem(const local_machine* lm, model_selector* selector, sample_set* t,
                       svm_settings* s) {
  const lkm_param* lkm = lm->lkm;
  select_per_problem(selector, t, s, grid_view<double>(lkm->c_grid, lkm->c_grid_count),
                     grid_view<double>(lkm->g_grid, lkm->g_grid_count), lm->model->KP / 2, lm->model->K);
  if (s->gamma < 0) s->gamma = estimate_gamma(selector, t, -s->gamma);
}

// Frees the label and vector-pointer arrays of a set whose point table
// holds copies of both; its count and its vectors stay.
void give_back_sample_arrays(sample_set* set) {
  std::free(set->x);
  std::free(set->y);
  set->x = nullptr;
  set->y = nullptr;
}

// The position of training vector v in the tree's point table, which holds
// the training set in its order: every vector's sample id.
int32_t point_position(const sample_set* points, const sparse_feature* v) {
  const int32_t k = sample_id(v);
  if (k < 0 || k >= points->count || points->x[k] != v) {
    std::fprintf(stderr, "internal error: a support vector outside the point table\n");
    std::abort();
  }
  return k;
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
  // Drawn once at the largest K and cut for the smaller ones, as many as the
  // K judged on the most neighbourhoods needs.
  const int size = *std::max_element(grids.k.begin(), grids.k.end());
  const std::vector<int> counts =
      neighbourhoods_per_k(lkm->selection_models, grids.kp, lkm->score_all_inner);
  const int drawn = *std::max_element(counts.begin(), counts.end());
  const neighbourhood_list nbs =
      draw_selection_neighbourhoods(lm->model->tree.get(), *lm->search, lm->model->seed, drawn, size, grids.kp[0], lkm->balance_threshold);

  const grid_view<double> c_grid(lkm->c_grid, lkm->c_grid_count);
  if (global->kernel_type == LINEAR) {
    const double unit_width = 1.0;
    select_local_model(lm->selector.get(), nbs, lkm, c_grid, grid_view<double>(&unit_width, 1), grids.k,
                       grids.kp);
  } else if (global->kernel_type == RBF) {
    select_local_model(lm->selector.get(), nbs, lkm, c_grid, grid_view<double>(lkm->g_grid, lkm->g_grid_count),
                       grids.k, grids.kp);
  }
  // The polynomial kernel has no selection: its neighbourhoods are only drawn.
}

void train_problem_models(const local_machine* lm, const svm_settings& global_settings,
                          trained_svm** models) {
  const lkm_param* lkm = lm->lkm;
  const svm_settings* global = &global_settings;
  machine_model* m = lm->model.get();
  const bool estimate = global->kernel_type == RBF && global->gamma < 0;
  const double q0 = -global->gamma;
  const int n = m->n_local_probs;
  const bool with_pos = lkm->add_positives == 1 && lm->positives;

  // A model's training set is built from its problem's ids when needed and
  // freed right after: the problem's members, then (add_positives) the
  // positives not among them.
  auto training_set = [&](int p) {
    problem_set t(m, p, with_pos ? lm->positives->count : 0);
    if (with_pos) append_positives(&t, lm->positives);
    return t;
  };
  // Each model draws for its per-problem selection (-L 2) and its
  // probability calibration, both known from its labels and sizes.
  const bool per_problem = lkm->selection_mode == 2;
  const std::vector<uint64_t> draws = plan_draws(n, [&](int p) {
    problem_set set = training_set(p);
    const sample_set* t = set.get();
    sample_set trained = *t;
    uint64_t count = 0;
    if (per_problem) {
      count += per_problem_draws(lm->selector.get(), t, *global,
                                 grid_view<double>(lkm->c_grid, lkm->c_grid_count),
                                 grid_view<double>(lkm->g_grid, lkm->g_grid_count), m->KP / 2,
                                 m->K);
      trained.count = std::max(0, std::min(m->K, t->count));
    }
    count += train_svm_draws(&trained, global);
    return count;
  });

  // The shrinking policy decides a model's shrinking from the models before
  // it. A task guesses from what has been committed so far: before the
  // policy fires every model shrinks, after it none does, so only the tasks
  // already running when it fires guessed wrong and are trained again.
  shrinking_policy policy;
  std::atomic<bool> fired{false};
  struct outcome {
    trained_svm* model = nullptr;
    bool shrinking_off = false;  // the guess this model was trained with
    svm_settings used{};         // shrinking and shrinking_warned after training
  };
  std::vector<outcome> results(n);

  // A task trained again starts from its problem's ids, so the cut of
  // per-problem selection (to K points) never carries over.
  auto train_one = [&](int p) {
    problem_set set = training_set(p);
    sample_set* t = set.get();
    // Each task estimates and selects in a buffer of its own.
    model_selector selector(lkm->selection_measure);
    selector.folds = lm->selector->folds;
    svm_settings* s = copy_settings(global);
    if (estimate) s->gamma = estimate_gamma(&selector, t, q0);
    if (lkm->selection_mode == 2) select_in_problem(lm, &selector, t, s);

    const bool class_weighted = auto_class_weight(s, t);
    const bool shrinking_off = fired.load(std::memory_order_acquire);
    if (shrinking_off) s->shrinking = 0;

    if (!lkm->silent)
      print_progress(p + 1, *global, *s, class_weighted, shrinking_off, n, t->count);
    trained_svm* m = train_svm(t, s);
    if (!lkm->silent) out_printf("\n");

    // Prediction never reads the weights, and nothing else frees the copy's
    // arrays that the model's settings share: the model forgets them.
    m->settings.weight_count = 0;
    m->settings.weight_labels = nullptr;
    m->settings.weights = nullptr;
    results[p].model = m;
    results[p].shrinking_off = shrinking_off;
    results[p].used = *s;
    results[p].used.weight_labels = nullptr;
    results[p].used.weights = nullptr;
    free_settings_arrays(s);
    std::free(s);
  };

  auto commit = [&](int p) {
    outcome& r = results[p];
    if (r.shrinking_off != policy.fires()) {
      free_trained_svm(r.model);
      r.model = nullptr;
      return false;
    }
    policy.record(r.used);
    if (policy.fires()) fired.store(true, std::memory_order_release);
    models[p] = r.model;
    // Committed models are never trained again: the problem is done with.
    if (!lm->keep_problems) m->release_problem(p);
    return true;
  };

  // In an MPI job a model travels with its guess and the settings its
  // training left, its support vectors as positions in the point table.
  const sample_set* points = m->tree->tree->prob;
  const task_transfer transfer{
      [&](int p, byte_writer& out) {
        const outcome& r = results[p];
        out.put<uint8_t>(r.shrinking_off ? 1 : 0);
        out.put(r.used);
        pack_trained_svm(*r.model, [&](const sparse_feature* v) { return point_position(points, v); },
                         out);
      },
      [&](int p, byte_reader& in) {
        outcome& r = results[p];
        r.shrinking_off = in.get<uint8_t>() != 0;
        r.used = in.get<svm_settings>();
        r.model = unpack_trained_svm(in, [&](int32_t k) { return points->x[k]; });
      }};
  run_ordered_tasks(n, draws, train_one, commit, &transfer);
}

void train_local_models(local_machine* lm) {
  lkm_param* lkm = lm->lkm;
  svm_settings* global = lkm->param;

  if (!lm->train || lm->train->count < 1) {
    fail_run(false, "no training samples: nothing to train\n");
  }
  lm->model = std::make_unique<machine_model>(new cover_tree(global, lkm->relaxation, lkm->silent));
  machine_model* m = lm->model.get();
  cover_tree* ct = m->tree.get();
  lm->prob = add_points(ct, lm->train);
  if (!lm->keep_dataset_arrays) give_back_sample_arrays(lm->train);
  lm->search = std::make_unique<tree_search>(*ct, tree_search::seed::from_build);

  run_model_selection(lm);

  m->K = lkm->K;
  m->KP = lkm->KP;
  createLocalProbs(m, *lm->search);
  if (!lm->keep_search_room) {
    lm->search.reset();
    release_search_room(ct);
  }

  train_problem_models(lm, *global, m->local_models);
}

