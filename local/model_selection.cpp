#include "local/model_selection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "covertree/cover_tree.h"
#include "covertree/queries.h"
#include "data/perf_measures.h"
#include "data/print.h"
#include "data/random.h"
#include "data/read_failure.h"
#include "local/gamma.h"
#include "local/local_machine.h"
#include "local/train_local.h"
#include "svm/kernel_table.h"
#include "svm/training.h"

namespace {

// Threshold step per rejected draw: from 0.33 it reaches 0 after 165
// rejections, after which every neighbourhood is accepted.
constexpr double threshold_step = 0.002;
// Values one generator draw can take.
constexpr int draw_range = 32768;

const char* const rule = "*********************************************************\n";

void free_neighbourhood(sample_set* nb) {
  std::free(nb->x);
  std::free(nb->y);
  std::free(nb);
}

// The first `size` points of nb (all of them when it holds fewer), sharing
// its arrays.
sample_set first_points(const sample_set* nb, int size) {
  sample_set view;
  view.count = std::max(0, std::min(size, nb->count));
  view.y = nb->y;
  view.x = nb->x;
  return view;
}

template <class T>
void require_values(grid_view<T> grid, const char* name) {
  if (grid.count > 0 && grid.values) return;
  fail_run(false, "model selection: the %s grid holds no value\n", name);
}

// Scores of a gamma x C table, row-major: cell(g, c).
class score_table {
 public:
  score_table(int rows, int cols) : cols_(cols), cells_(static_cast<size_t>(rows) * cols, 0.0) {}
  double* row(int g) { return cells_.data() + static_cast<size_t>(g) * cols_; }
  double cell(int g, int c) const { return cells_[static_cast<size_t>(g) * cols_ + c]; }
  void divide(double by) {
    for (double& v : cells_) v /= by;
  }

 private:
  int cols_;
  std::vector<double> cells_;
};

// The first strictly largest cell, visiting gamma then C; a NaN never wins,
// and the first cell stands when nothing beats `floor`.
struct best_cell {
  double score;
  int g = 0;
  int c = 0;
};
best_cell first_largest(const score_table& table, int rows, int cols, double floor) {
  best_cell best{floor};
  for (int g = 0; g < rows; ++g)
    for (int c = 0; c < cols; ++c)
      if (table.cell(g, c) > best.score) best = {table.cell(g, c), g, c};
  return best;
}

void print_table(const score_table& table, grid_view<double> c_grid, grid_view<double> g_grid) {
  std::printf("G/C\t");
  for (int c = 0; c < c_grid.count; ++c) std::printf("%f\t", c_grid[c]);
  std::printf("\n");
  for (int g = 0; g < g_grid.count; ++g) {
    std::printf("%f\t", g_grid[g]);
    for (int c = 0; c < c_grid.count; ++c) std::printf("%.2f\t", 100 * table.cell(g, c));
    std::printf("\n");
  }
  std::printf("\n");
}

// One cell row of a table: nb (already cut to `size`) scored for every C
// with the width `gamma` on a private copy of `base`.
void score_cell(row_scorer score, model_selector* selector, const sample_set* nb,
                const svm_settings& base, double gamma, grid_view<double> c_grid, double* row,
                int inner, int size, int scored) {
  svm_settings cell = base;
  cell.gamma = gamma;
  score(selector, nb, cell, c_grid, row, inner, size, scored);
}

}  // namespace

neighbourhood_list::~neighbourhood_list() {
  for (sample_set* nb : sets_) free_neighbourhood(nb);
}

neighbourhood_list::neighbourhood_list(neighbourhood_list&& other) noexcept
    : sets_(std::move(other.sets_)) {
  other.sets_.clear();
}

neighbourhood_list& neighbourhood_list::operator=(neighbourhood_list&& other) noexcept {
  if (this != &other) {
    for (sample_set* nb : sets_) free_neighbourhood(nb);
    sets_ = std::move(other.sets_);
    other.sets_.clear();
  }
  return *this;
}

int draw_centre(int n) {
  if (n <= draw_range) return random_draw() % n;
  const long high = random_draw();
  const long low = random_draw();
  return static_cast<int>((high * draw_range + low) % n);
}

bool is_unbalanced(const sample_set* nb, double r, int window, bool silent) {
  const double c = nb->y[0];
  const int counted = std::min(window, static_cast<int>(nb->count));
  int same = 0;
  for (int i = 0; i < counted; ++i)
    if (nb->y[i] == c) ++same;
  const double frac = static_cast<double>(same) / counted;
  const bool unbalanced = frac < r || frac > 1 - r;
  if (!silent) std::printf("%f perc = %f [r=%f] --> return %d\n", c, 100 * frac, r, unbalanced ? 1 : 0);
  return unbalanced;
}

neighbourhood_list draw_selection_neighbourhoods(cover_tree* ct, int M, int size, int window,
                                                 double r0) {
  random_seed(static_cast<unsigned>(ct->seed));
  neighbourhood_list nbs;
  if (ct->tree == nullptr || ct->tree->prob == nullptr || ct->tree->prob->count < 1) return nbs;
  const sample_set* points = ct->tree->prob;
  for (int m = 0; m < M; ++m) {
    double r = r0;
    for (;;) {
      sparse_feature* centre = points->x[draw_centre(points->count)];
      sample_set* nb = nearest_points(ct, centre, size, 0);
      if (!is_unbalanced(nb, r, window, ct->silent)) {
        nbs.add(nb);
        break;
      }
      free_neighbourhood(nb);
      r -= threshold_step;
    }
  }
  if (!ct->silent) std::fflush(stdout);
  return nbs;
}

void score_settings(model_selector* selector, const sample_set* nb, const svm_settings& settings,
                    grid_view<double> c_grid, double* row, int inner, int size, int scored) {
  size = std::max(0, std::min(size, static_cast<int>(nb->count)));
  inner = std::max(0, std::min(inner, size));
  scored = std::max(0, std::min(scored, inner));

  sample_set inner_set = first_points(nb, inner);
  sample_set outer_set;
  outer_set.count = size - inner;
  outer_set.y = nb->y + inner;
  outer_set.x = nb->x + inner;

  perf_measures measures(nb->y, scored);
  std::vector<double> predicted(inner);
  svm_settings s = settings;
  // A negative class-1 weight asks for the automatic weight, as a local
  // model gets it from its own problem; scoring with the request itself
  // would train with a negative cost. The weights are a private copy.
  std::vector<double> weights;
  if (settings.weights && settings.weight_count > 0) {
    weights.assign(settings.weights, settings.weights + settings.weight_count);
    s.weights = weights.data();
    const sample_set trained = first_points(nb, size);
    auto_class_weight(&s, &trained);
  }
  // Every training of the row (ten folds for each C) takes its points from
  // the first `size` of nb with the same kernel: their kernel values are
  // computed once for the row.
  std::unique_ptr<kernel_table> table;
  if (size <= kernel_table::max_points) table = std::make_unique<kernel_table>(nb->x, size, s);
  const kernel_table_scope scope(table.get());
  for (int c = 0; c < c_grid.count; ++c) {
    s.C = c_grid[c];
    if (print_hook != print_nothing) {
      print_hook = print_nothing;
      cross_validate_with_extra(&inner_set, &outer_set, &s, selector->folds, predicted.data());
      print_hook = print_to_stdout;
    } else {
      cross_validate_with_extra(&inner_set, &outer_set, &s, selector->folds, predicted.data());
    }
    row[c] += measures.evaluate_predictions(predicted.data(), selector->measure, false);
  }
}

std::vector<double> widths_for_grid(model_selector* selector, const sample_set* set,
                                    grid_view<double> g_grid) {
  std::vector<double> widths(g_grid.values, g_grid.values + g_grid.count);
  const bool any_estimate = std::any_of(widths.begin(), widths.end(), [](double g) { return g < 0; });
  if (!any_estimate) return widths;
  const int m = sorted_distance_sample(selector, set);
  for (double& w : widths)
    if (w < 0) w = gamma_at_quantile(selector->dist_buf, m, -w);
  return widths;
}

double select_local_model(model_selector* selector, const neighbourhood_list& nbs, lkm_param* lkm,
                          grid_view<double> c_grid, grid_view<double> g_grid, grid_view<int> k_grid,
                          grid_view<int> kp_grid, row_scorer score) {
  require_values(c_grid, "C");
  require_values(g_grid, "gamma");
  require_values(k_grid, "K");
  svm_settings* global = lkm->param;
  const bool silent = lkm->silent;
  if (!silent) {
    std::printf("%s", rule);
    std::printf("*** LOCAL MODEL SELECTION ON C and G and K **************\n");
  }

  const int M = nbs.size();
  std::vector<score_table> tables;
  double previous_best = -1;
  for (int i = 0; i < k_grid.count; ++i) {
    const int K = k_grid[i];
    const int KP = kp_grid[i];
    const int scored = lkm->score_all_inner == 1 ? KP : KP / 2;
    tables.emplace_back(g_grid.count, c_grid.count);
    score_table& table = tables.back();
    for (int j = 0; j < M; ++j) {
      const sample_set nb = first_points(nbs[j], K);
      const std::vector<double> widths = widths_for_grid(selector, &nb, g_grid);
      for (int g = 0; g < g_grid.count; ++g)
        score_cell(score, selector, &nb, *global, widths[g], c_grid, table.row(g), KP, K, scored);
    }
    table.divide(M);
    const double best = first_largest(table, g_grid.count, c_grid.count, -1).score;
    if (best < previous_best) break;
    previous_best = best;
  }

  // The first strictly largest cell over the K values kept.
  int best_k = 0;
  best_cell best{-1};
  for (int i = 0; i < static_cast<int>(tables.size()); ++i) {
    const best_cell b = first_largest(tables[i], g_grid.count, c_grid.count, best.score);
    if (b.score > best.score) {
      best = b;
      best_k = i;
    }
  }
  if (!silent) {
    for (int i = 0; i < static_cast<int>(tables.size()); ++i) {
      std::printf("\nK = %d, KP = %d\n", k_grid[i], kp_grid[i]);
      print_table(tables[i], c_grid, g_grid);
    }
  }

  global->C = c_grid[best.c];
  global->gamma = g_grid[best.g];
  lkm->K = k_grid[best_k];
  lkm->KP = kp_grid[best_k];
  if (!silent) {
    std::printf("*** BEST C %f\n", global->C);
    std::printf("*** BEST G %f\n", global->gamma);
    std::printf("*** BEST K %d (KP %d)\n", lkm->K, lkm->KP);
    std::printf("*** LOCAL MODEL SELECTION ON C and G and K **************\n");
    std::fflush(stdout);
  }
  return global->C;
}

double select_per_problem(model_selector* selector, sample_set* t, svm_settings* s,
                          grid_view<double> c_grid, grid_view<double> g_grid, int inner, int size,
                          row_scorer score) {
  require_values(c_grid, "C");
  require_values(g_grid, "gamma");
  std::printf("%s", rule);
  std::printf("*** L7 MODEL SELECTION ON C and G ***********************\n");
  const int scored = (inner / 3) * 2;
  t->count = std::max(0, std::min(size, static_cast<int>(t->count)));

  score_table table(g_grid.count, c_grid.count);
  const std::vector<double> widths = widths_for_grid(selector, t, g_grid);
  for (int g = 0; g < g_grid.count; ++g)
    score_cell(score, selector, t, *s, widths[g], c_grid, table.row(g), inner, size, scored);

  print_table(table, c_grid, g_grid);
  const best_cell best = first_largest(table, g_grid.count, c_grid.count, -1);
  s->C = c_grid[best.c];
  s->gamma = g_grid[best.g];
  std::printf("*** BEST C %f\n", s->C);
  std::printf("*** BEST G %f\n", s->gamma);
  std::printf("*** END L7 MODEL SELECTION *******************************\n\n");
  std::fflush(stdout);
  return s->C;
}

double select_c_over_neighbourhoods(model_selector* selector, const neighbourhood_list& nbs,
                                    lkm_param* lkm, grid_view<double> c_grid, int inner, int size,
                                    row_scorer score) {
  require_values(c_grid, "C");
  svm_settings* global = lkm->param;
  std::printf("%s", rule);
  std::printf("*** L1 MODEL SELECTION ON C *****************************\n");
  const int M = nbs.size();
  const bool estimate = global->gamma < 0 && global->kernel_type == RBF;

  std::vector<double> row(c_grid.count, 0.0);
  for (int i = 0; i < M; ++i) {
    const double gamma =
        estimate ? estimate_gamma(selector, nbs[i], -global->gamma) : global->gamma;
    score_cell(score, selector, nbs[i], *global, gamma, c_grid, row.data(), inner, size, inner);
  }
  for (double& v : row) v = v / M * 100;

  for (int c = 0; c < c_grid.count; ++c) std::printf("%f\t", c_grid[c]);
  std::printf("\n");
  for (int c = 0; c < c_grid.count; ++c) std::printf("%f\t", row[c]);
  std::printf("\n");
  int best = 0;
  double best_score = -std::numeric_limits<double>::infinity();
  for (int c = 0; c < c_grid.count; ++c)
    if (row[c] > best_score) {
      best_score = row[c];
      best = c;
    }
  global->C = c_grid[best];
  std::printf("*** BEST C %f\n", global->C);
  std::printf("*** END L1 MODEL SELECTION*******************************\n\n");
  std::fflush(stdout);
  return global->C;
}

double select_cg_over_neighbourhoods(model_selector* selector, const neighbourhood_list& nbs,
                                     lkm_param* lkm, grid_view<double> c_grid,
                                     grid_view<double> g_grid, int inner, int size,
                                     row_scorer score) {
  require_values(c_grid, "C");
  require_values(g_grid, "gamma");
  svm_settings* global = lkm->param;
  std::printf("%s", rule);
  std::printf("*** L7 MODEL SELECTION ON C and G ***********************\n");
  const int M = nbs.size();

  score_table table(g_grid.count, c_grid.count);
  for (int i = 0; i < M; ++i) {
    std::printf("%d local model for model selection [tot = %d] +++++++++++++++++++++++++++++++++++++\n",
                i + 1, M);
    std::fflush(stdout);
    const sample_set nb = first_points(nbs[i], size);
    const std::vector<double> widths = widths_for_grid(selector, &nb, g_grid);
    for (int g = 0; g < g_grid.count; ++g)
      score_cell(score, selector, &nb, *global, widths[g], c_grid, table.row(g), inner, size, inner);
  }
  table.divide(M);

  print_table(table, c_grid, g_grid);
  const best_cell best = first_largest(table, g_grid.count, c_grid.count, -1);
  global->C = c_grid[best.c];
  global->gamma = g_grid[best.g];
  std::printf("*** BEST C %f\n", global->C);
  std::printf("*** BEST G %f\n", global->gamma);
  std::printf("*** END L7 MODEL SELECTION *******************************\n\n");
  std::fflush(stdout);
  return global->C;
}
