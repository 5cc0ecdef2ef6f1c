/*
 * Picks SVM settings by grid search, scoring candidate values of C, gamma and neighbourhood size
 * by cross-validation. Balanced neighbourhoods are first drawn from the cover tree after the
 * generator is seeded; a selector then has each one scored row by row, where a row is one gamma
 * value tried with every C. Rows over several neighbourhoods run as tasks whose results are added
 * in task order, with the random draws of each task counted beforehand. The selectors average the
 * scores, take the first largest, and write the winning grid values into the settings they were
 * given.
 */
#include "local/model_selection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>

#include "covertree/cover_tree.h"
#include "covertree/queries.h"
#include "data/perf_measures.h"
#include "data/ordered_tasks.h"
#include "data/print.h"
#include "data/random.h"
#include "data/task_output.h"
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

// Frees the two arrays and the struct, but not the vectors that x points to, which the point table
// still uses. The set must own its arrays: a view from first_points must not come here.
void free_neighbourhood(sample_set* nb) {
  std::free(nb->x);
  std::free(nb->y);
  std::free(nb);
}

// The first `size` points of nb (all of them when it holds fewer), sharing
// its arrays.
sample_set first_points(const sample_set* nb, int size) {
  // The view owns nothing and must not outlive nb. A negative size gives an empty view.
  sample_set view;
  view.count = std::max(0, std::min(size, nb->count));
  view.y = nb->y;
  view.x = nb->x;
  return view;
}

// The selectors fall back to element 0 of a grid when no score wins, so an empty grid has to be
// stopped before any scoring. It is a template because the K grid holds integers.
template <class T>
void require_values(grid_view<T> grid, const char* name) {
  if (grid.count > 0 && grid.values) return;
  fail_run(false, "model selection: the %s grid holds no value\n", name);
}

// Scores of a gamma x C table, row-major: cell(g, c).
class score_table {
 public:
  // The cells start at zero because rows are added into them. The cast comes before the
  // multiplication so that the product is not formed in int.
  score_table(int rows, int cols) : cols_(cols), cells_(static_cast<size_t>(rows) * cols, 0.0) {}
  double* row(int g) { return cells_.data() + static_cast<size_t>(g) * cols_; }
  double cell(int g, int c) const { return cells_[static_cast<size_t>(g) * cols_ + c]; }
  // Turns the sums over neighbourhoods into means, which makes tables built from different numbers
  // of neighbourhoods comparable.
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
// A returned score equal to `floor` means that no cell beat it; g and c are then just the defaults
// 0, so a caller passing a running best must compare the score before using them.
best_cell first_largest(const score_table& table, int rows, int cols, double floor) {
  best_cell best{floor};
  for (int g = 0; g < rows; ++g)
    for (int c = 0; c < cols; ++c)
      if (table.cell(g, c) > best.score) best = {table.cell(g, c), g, c};
  return best;
}

// Cells are printed times 100, so 0.875 appears as 87.50. Rows are labelled with the grid's gamma,
// which may be negative, not with the width estimated from it.
void print_table(const score_table& table, grid_view<double> c_grid, grid_view<double> g_grid) {
  out_printf("G/C\t");
  for (int c = 0; c < c_grid.count; ++c) out_printf("%f\t", c_grid[c]);
  out_printf("\n");
  for (int g = 0; g < g_grid.count; ++g) {
    out_printf("%f\t", g_grid[g]);
    for (int c = 0; c < c_grid.count; ++c) out_printf("%.2f\t", 100 * table.cell(g, c));
    out_printf("\n");
  }
  out_printf("\n");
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

// The width one gamma grid value stands for on nb: as widths_for_grid gives
// it, computed for this value alone.
double width_for_value(model_selector* selector, const sample_set* nb, double g) {
  // Zero or more is the width itself; a negative value asks for an estimate from nb's distances,
  // so -0.5 calls estimate_gamma with 0.5. A task scores a single gamma, so it has no other row to
  // share a sorted sample with.
  return g >= 0 ? g : estimate_gamma(selector, nb, -g);
}

// A selector for one task: the owner's measure and folds, a buffer of its
// own.
struct task_selector {
  // The distance buffer is reached through the selector, so tasks sharing the owner's would
  // overwrite each other's samples while estimating widths.
  model_selector selector;
  explicit task_selector(const model_selector* owner) : selector(owner->measure) {
    selector.folds = owner->folds;
  }
};

// Rows of a table scored as independent tasks. Task t fills its own `cols`
// values (from zero) and `add(t, row)` then adds them to the table in task
// order, so that every sum is taken in the order of one thread. A scorer
// other than score_settings is the caller's (tests script scores with it
// and record the calls): it runs in order on this thread.
void score_rows(int tasks, int cols, row_scorer score,
                const std::function<uint64_t(int)>& draws_of,
                const std::function<void(int, double*)>& fill,
                const std::function<void(int, const double*)>& add) {
  std::vector<double> rows(static_cast<size_t>(tasks) * cols, 0.0);
  auto row = [&](int t) { return rows.data() + static_cast<size_t>(t) * cols; };
  // On this path draws_of is not called: the tasks follow one another and use the generator in
  // turn.
  if (score != score_settings) {
    for (int t = 0; t < tasks; ++t) {
      fill(t, row(t));
      add(t, row(t));
    }
    return;
  }
  // The draws are counted before any task runs, so a task's share of the random sequence does not
  // depend on waiting for earlier tasks. draws_of must therefore agree with what fill really
  // draws.
  const std::vector<uint64_t> draws = plan_draws(tasks, draws_of);
  // Packs a finished row as bytes and reads it back into the same slot. Both sides must move the
  // same `cols` values, because add later reads the row from that slot.
  const task_transfer transfer{[&](int t, byte_writer& out) { out.put_array(row(t), cols); },
                               [&](int t, byte_reader& in) { in.get_array(row(t), cols); }};
  run_ordered_tasks(tasks, draws, [&](int t) { fill(t, row(t)); },
                    [&](int t) {
                      add(t, row(t));
                      return true;
                    },
                    &transfer);
}

void add_row(double* to, const double* from, int cols) {
  for (int c = 0; c < cols; ++c) to[c] += from[c];
}

}  // namespace

// Counts what score_settings will draw for the same arguments. It repeats that function's limits
// and its split into inner and outer points, so the two must be changed together. The count is
// taken once per C because each C is cross-validated separately.
uint64_t score_settings_draws(const model_selector* selector, const sample_set* nb,
                              const svm_settings& settings, grid_view<double> c_grid, int inner,
                              int size) {
  // With 80 points, size 100 and inner 50, size becomes 80 and the outer set gets 30 points.
  size = std::max(0, std::min(size, static_cast<int>(nb->count)));
  inner = std::max(0, std::min(inner, size));
  const sample_set inner_set = first_points(nb, inner);
  sample_set outer_set;
  outer_set.count = size - inner;
  outer_set.y = nb->y + inner;
  outer_set.x = nb->x + inner;
  uint64_t draws = 0;
  for (int c = 0; c < c_grid.count; ++c)
    draws += cross_validation_draws(&inner_set, &outer_set, &settings, selector->folds);
  return draws;
}

// The same count is added once per gamma, matching select_per_problem, which scores one row per
// gamma on the set cut to `size`.
uint64_t per_problem_draws(const model_selector* selector, const sample_set* t,
                           const svm_settings& s, grid_view<double> c_grid,
                           grid_view<double> g_grid, int inner, int size) {
  const sample_set cut = first_points(t, size);
  uint64_t draws = 0;
  for (int g = 0; g < g_grid.count; ++g)
    draws += score_settings_draws(selector, &cut, s, c_grid, inner, size);
  return draws;
}

// The list owns its sets; the vectors they point to stay with the point table.
neighbourhood_list::~neighbourhood_list() {
  for (sample_set* nb : sets_) free_neighbourhood(nb);
}

neighbourhood_list::neighbourhood_list(neighbourhood_list&& other) noexcept
    : sets_(std::move(other.sets_)) {
  // Leaves the source without sets, so its destructor cannot free those that now belong here.
  other.sets_.clear();
}

neighbourhood_list& neighbourhood_list::operator=(neighbourhood_list&& other) noexcept {
  // Without this test a self-assignment would free the sets and then go on holding them.
  if (this != &other) {
    for (sample_set* nb : sets_) free_neighbourhood(nb);
    sets_ = std::move(other.sets_);
    other.sets_.clear();
  }
  return *this;
}

// n must be at least 1. Up to 32768 one draw is enough; above that, two draws form the digits of a
// number in base 32768. For n = 100000, high 3 and low 5 give 3 * 32768 + 5 = 98309. The largest
// value, 2^30 - 1, still fits a 32-bit long. Drawing high and low in separate statements fixes
// their order, which an expression would leave open.
int draw_centre(int n) {
  if (n <= draw_range) return random_draw() % n;
  const long high = random_draw();
  const long low = random_draw();
  return static_cast<int>((high * draw_range + low) % n);
}

// Compares the label of the first point with those of the first `window` points, itself included,
// so nb must not be empty. With r = 0.33 and 100 points counted, 30 or 70 equal labels are
// rejected and 50 are accepted. Once r is 0 or below neither test can hold, which is what ends the
// redrawing in draw_selection_neighbourhoods.
bool is_unbalanced(const sample_set* nb, double r, int window, bool silent) {
  const double c = nb->y[0];
  const int counted = std::min(window, static_cast<int>(nb->count));
  int same = 0;
  for (int i = 0; i < counted; ++i)
    if (nb->y[i] == c) ++same;
  const double frac = static_cast<double>(same) / counted;
  const bool unbalanced = frac < r || frac > 1 - r;
  if (!silent) out_printf("%f perc = %f [r=%f] --> return %d\n", c, 100 * frac, r, unbalanced ? 1 : 0);
  return unbalanced;
}

neighbourhood_list draw_selection_neighbourhoods(cover_tree* ct, tree_search& search, int seed, int M,
                                                 int size, int window, double r0) {
  // Restarting the generator here makes the centres repeatable: the same seed, points and
  // parameters give the same neighbourhoods.
  random_seed(static_cast<unsigned>(seed));
  neighbourhood_list nbs;
  // With no points there is nothing to draw, and draw_centre would take a remainder by zero.
  if (ct->tree == nullptr || ct->tree->prob == nullptr || ct->tree->prob->count < 1) return nbs;
  if (M > 0) mark_search_start_queried(ct);
  const sample_set* points = ct->tree->prob;
  // -M above the number of points is limited to it, as K is: a huge -M
  // would run for hours.
  M = std::min(M, points->count);
  for (int m = 0; m < M; ++m) {
    // The threshold starts again at r0 for each neighbourhood, so one that needed many tries does
    // not loosen the check for the next.
    double r = r0;
    for (;;) {
      // Centres are drawn with replacement: a point can come up again, after a rejection or for
      // another neighbourhood.
      sparse_feature* centre = points->x[draw_centre(points->count)];
      sample_set* nb = nearest_points(*ct, search, centre, size, 0);
      if (!is_unbalanced(nb, r, window, ct->silent)) {
        // The list takes ownership of an accepted set; a rejected one is freed below before the
        // next draw.
        nbs.add(nb);
        break;
      }
      free_neighbourhood(nb);
      r -= threshold_step;
    }
  }
  if (!ct->silent) out_flush();
  return nbs;
}

// Predicts the first `inner` points by cross-validation, with the points from inner to size passed
// along as the extra set, and scores the first `scored` predictions. Results are added to `row`,
// so the caller must supply zeros or a running sum.
void score_settings(model_selector* selector, const sample_set* nb, const svm_settings& settings,
                    grid_view<double> c_grid, double* row, int inner, int size, int scored) {
  // The order matters, as each limit uses the one before it. With 60 points, size 100, inner 70
  // and scored 70, all three become 60 and the outer set is empty.
  size = std::max(0, std::min(size, static_cast<int>(nb->count)));
  inner = std::max(0, std::min(inner, size));
  scored = std::max(0, std::min(scored, inner));

  sample_set inner_set = first_points(nb, inner);
  sample_set outer_set;
  outer_set.count = size - inner;
  outer_set.y = nb->y + inner;
  outer_set.x = nb->x + inner;

  // Sees the labels of the first `scored` points only; the other inner points are predicted too
  // but do not count in the score.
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
  // The table is built from s, whose gamma is already final for this row; changing C below leaves
  // kernel values unchanged. Above max_points the pointer stays null and the row runs without a
  // table.
  if (size <= kernel_table::max_points) table = std::make_unique<kernel_table>(nb->x, size, s);
  // Declared after the table, so it is destroyed first and the table outlives its scope.
  const kernel_table_scope scope(table.get());
  for (int c = 0; c < c_grid.count; ++c) {
    s.C = c_grid[c];
    // Silences the training output during cross-validation and restores printing afterwards; a
    // hook that was already silent stays silent.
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

// Replaces each negative grid value by the gamma at that quantile of the set's distances and keeps
// the rest: {-0.5, 2} becomes {gamma at quantile 0.5, 2}. The sorted sample is taken once and
// serves all negative values.
std::vector<double> widths_for_grid(model_selector* selector, const sample_set* set,
                                    grid_view<double> g_grid) {
  std::vector<double> widths(g_grid.values, g_grid.values + g_grid.count);
  const bool any_estimate = std::any_of(widths.begin(), widths.end(), [](double g) { return g < 0; });
  // Without a negative value the distance sample is not needed and is not computed.
  if (!any_estimate) return widths;
  const int m = sorted_distance_sample(selector, set);
  for (double& w : widths)
    if (w < 0) w = gamma_at_quantile(selector->dist_buf, m, -w);
  return widths;
}

// Gives a small KP more neighbourhoods, so that each K is judged on about as many scored points as
// the largest. With M = 10, all inner points scored and KP values 10, 50 and 100, the counts are
// 100, 20 and 10 before the cap. Division rounds up, so only the cap can bring the number of
// scored points below that of the largest KP.
std::vector<int> neighbourhoods_per_k(int M, grid_view<int> kp_grid, int score_all_inner) {
  // At least 1, because KP / 2 is 0 for a KP of 1 and the counts are divided by this value.
  std::vector<long> scored(kp_grid.count);
  for (int i = 0; i < kp_grid.count; ++i)
    scored[i] = std::max(1, score_all_inner == 1 ? kp_grid[i] : kp_grid[i] / 2);
  const long most = scored.empty() ? 1 : *std::max_element(scored.begin(), scored.end());
  std::vector<int> counts(kp_grid.count);
  // Bounds the work for a very small KP beside a large one.
  const long cap = static_cast<long>(max_neighbourhood_factor) * M;
  for (int i = 0; i < kp_grid.count; ++i)
    counts[i] = static_cast<int>(std::min(cap, (M * most + scored[i] - 1) / scored[i]));
  return counts;
}

// Chooses K, KP, C and gamma together and stores them in lkm and its settings. k_grid and kp_grid
// are read as pairs by index, so kp_grid needs an entry for each K. The neighbourhoods must have
// been drawn for the largest K, since smaller ones are cut from the front of the same sets.
double select_local_model(model_selector* selector, const neighbourhood_list& nbs, lkm_param* lkm,
                          grid_view<double> c_grid, grid_view<double> g_grid, grid_view<int> k_grid,
                          grid_view<int> kp_grid, row_scorer score) {
  require_values(c_grid, "C");
  require_values(g_grid, "gamma");
  require_values(k_grid, "K");
  svm_settings* global = lkm->param;
  const bool silent = lkm->silent;
  if (!silent) {
    out_printf("%s", rule);
    out_printf("*** LOCAL MODEL SELECTION ON C and G and K **************\n");
  }

  // The runs draw for the largest count; fewer drawn (tests, the noise
  // tools' own draws) scores every K on all of them.
  const std::vector<int> wanted =
      neighbourhoods_per_k(lkm->selection_models > 0 ? lkm->selection_models : nbs.size(), kp_grid,
                           lkm->score_all_inner);
  std::vector<score_table> tables;
  for (int i = 0; i < k_grid.count; ++i) {
    const int K = k_grid[i];
    const int KP = kp_grid[i];
    // nbs must hold at least one neighbourhood, as M never falls below 1.
    const int M = std::max(1, std::min(nbs.size(), wanted[i]));
    const int scored = lkm->score_all_inner == 1 ? KP : KP / 2;
    tables.emplace_back(g_grid.count, c_grid.count);
    // The reference lasts until the next emplace_back, and the tasks using it finish within this
    // pass of the loop.
    score_table& table = tables.back();
    // One task per (neighbourhood, gamma) row, neighbourhood by neighbourhood.
    const int G = g_grid.count;
    // Task t stands for neighbourhood t / G and gamma t % G: with G = 4, task 9 is neighbourhood
    // 2, gamma 1.
    score_rows(
        M * G, c_grid.count, score,
        [&](int t) {
          const sample_set nb = first_points(nbs[t / G], K);
          return score_settings_draws(selector, &nb, *global, c_grid, KP, K);
        },
        [&](int t, double* row) {
          task_selector own(selector);
          // Cut before the width is estimated, so the estimate comes from the same K points that
          // are trained on.
          const sample_set nb = first_points(nbs[t / G], K);
          const double width = width_for_value(&own.selector, &nb, g_grid[t % G]);
          score_cell(score, &own.selector, &nb, *global, width, c_grid, row, KP, K, scored);
        },
        [&](int t, const double* row) { add_row(table.row(t % G), row, c_grid.count); });
    table.divide(M);
  }

  // The first strictly largest cell over every K.
  int best_k = 0;
  best_cell best{-1};
  for (int i = 0; i < static_cast<int>(tables.size()); ++i) {
    // The best score so far is the floor, so a table yields a new winner only by beating every
    // earlier K; on a tie the earlier K stays.
    const best_cell b = first_largest(tables[i], g_grid.count, c_grid.count, best.score);
    if (b.score > best.score) {
      best = b;
      best_k = i;
    }
  }
  if (!silent) {
    for (int i = 0; i < static_cast<int>(tables.size()); ++i) {
      out_printf("\nK = %d, KP = %d\n", k_grid[i], kp_grid[i]);
      print_table(tables[i], c_grid, g_grid);
    }
  }

  global->C = c_grid[best.c];
  // The grid value is stored, not a width estimated from it. A negative winner stays negative,
  // because its width differs between neighbourhoods.
  global->gamma = g_grid[best.g];
  lkm->K = k_grid[best_k];
  lkm->KP = kp_grid[best_k];
  if (!silent) {
    out_printf("*** BEST C %f\n", global->C);
    out_printf("*** BEST G %f\n", global->gamma);
    out_printf("*** BEST K %d (KP %d)\n", lkm->K, lkm->KP);
    out_printf("*** LOCAL MODEL SELECTION ON C and G and K **************\n");
    out_flush();
  }
  return global->C;
}

// Tunes C and gamma for one local problem, in sequence and with the caller's own selector. Only s
// and t->count are changed; the winning C is also returned.
double select_per_problem(model_selector* selector, sample_set* t, svm_settings* s,
                          grid_view<double> c_grid, grid_view<double> g_grid, int inner, int size,
                          row_scorer score) {
  require_values(c_grid, "C");
  require_values(g_grid, "gamma");
  out_printf("%s", rule);
  out_printf("*** L7 MODEL SELECTION ON C and G ***********************\n");
  // Integer division comes first: inner 100 gives 33 * 2 = 66 scored points.
  const int scored = (inner / 3) * 2;
  // Shortens the caller's set for good. Its arrays are untouched, so a caller needing all points
  // afterwards must keep the old count.
  t->count = std::max(0, std::min(size, static_cast<int>(t->count)));

  score_table table(g_grid.count, c_grid.count);
  // Must follow the cut above, so that the widths are estimated from the points used in scoring.
  const std::vector<double> widths = widths_for_grid(selector, t, g_grid);
  for (int g = 0; g < g_grid.count; ++g)
    score_cell(score, selector, t, *s, widths[g], c_grid, table.row(g), inner, size, scored);

  print_table(table, c_grid, g_grid);
  const best_cell best = first_largest(table, g_grid.count, c_grid.count, -1);
  s->C = c_grid[best.c];
  // Keeps the grid value even where the row was scored with an estimated width.
  s->gamma = g_grid[best.g];
  out_printf("*** BEST C %f\n", s->C);
  out_printf("*** BEST G %f\n", s->gamma);
  out_printf("*** END L7 MODEL SELECTION *******************************\n\n");
  out_flush();
  return s->C;
}

// Tunes C alone, leaving K and gamma as they are. Every inner point is scored, since `inner` is
// also passed as the scored count.
double select_c_over_neighbourhoods(model_selector* selector, const neighbourhood_list& nbs,
                                    lkm_param* lkm, grid_view<double> c_grid, int inner, int size,
                                    row_scorer score) {
  require_values(c_grid, "C");
  svm_settings* global = lkm->param;
  out_printf("%s", rule);
  out_printf("*** L1 MODEL SELECTION ON C *****************************\n");
  const int M = nbs.size();
  // A negative gamma is a request for an estimate only with the RBF kernel; other kernels receive
  // the value unchanged. The estimate is made per neighbourhood, inside its task.
  const bool estimate = global->gamma < 0 && global->kernel_type == RBF;

  std::vector<double> row(c_grid.count, 0.0);
  score_rows(
      M, c_grid.count, score,
      [&](int i) { return score_settings_draws(selector, nbs[i], *global, c_grid, inner, size); },
      [&](int i, double* task_row) {
        task_selector own(selector);
        const double gamma =
            estimate ? estimate_gamma(&own.selector, nbs[i], -global->gamma) : global->gamma;
        score_cell(score, &own.selector, nbs[i], *global, gamma, c_grid, task_row, inner, size,
                   inner);
      },
      [&](int, const double* task_row) { add_row(row.data(), task_row, c_grid.count); });
  // Mean as a percentage: a sum of 2.4 over 3 neighbourhoods becomes 80.
  for (double& v : row) v = v / M * 100;

  for (int c = 0; c < c_grid.count; ++c) out_printf("%f\t", c_grid[c]);
  out_printf("\n");
  for (int c = 0; c < c_grid.count; ++c) out_printf("%f\t", row[c]);
  out_printf("\n");
  int best = 0;
  // Any finite mean beats this start and a tie keeps the earlier C. A NaN fails the comparison, so
  // if all means are NaN the first C is taken.
  double best_score = -std::numeric_limits<double>::infinity();
  for (int c = 0; c < c_grid.count; ++c)
    if (row[c] > best_score) {
      best_score = row[c];
      best = c;
    }
  global->C = c_grid[best];
  out_printf("*** BEST C %f\n", global->C);
  out_printf("*** END L1 MODEL SELECTION*******************************\n\n");
  out_flush();
  return global->C;
}

// Tunes C and gamma at a fixed inner and size, averaging over all neighbourhoods. Tasks are
// numbered as in select_local_model, but every inner point is scored.
double select_cg_over_neighbourhoods(model_selector* selector, const neighbourhood_list& nbs,
                                     lkm_param* lkm, grid_view<double> c_grid,
                                     grid_view<double> g_grid, int inner, int size,
                                     row_scorer score) {
  require_values(c_grid, "C");
  require_values(g_grid, "gamma");
  svm_settings* global = lkm->param;
  out_printf("%s", rule);
  out_printf("*** L7 MODEL SELECTION ON C and G ***********************\n");
  const int M = nbs.size();

  score_table table(g_grid.count, c_grid.count);
  const int G = g_grid.count;
  score_rows(
      M * G, c_grid.count, score,
      [&](int t) {
        const sample_set nb = first_points(nbs[t / G], size);
        return score_settings_draws(selector, &nb, *global, c_grid, inner, size);
      },
      [&](int t, double* row) {
        const int i = t / G;
        // Only the first gamma row of a neighbourhood announces it, giving one progress line per
        // neighbourhood instead of one per task.
        if (t % G == 0) {
          out_printf("%d local model for model selection [tot = %d] +++++++++++++++++++++++++++++++++++++\n",
                     i + 1, M);
          out_flush();
        }
        task_selector own(selector);
        const sample_set nb = first_points(nbs[i], size);
        const double width = width_for_value(&own.selector, &nb, g_grid[t % G]);
        score_cell(score, &own.selector, &nb, *global, width, c_grid, row, inner, size, inner);
      },
      [&](int t, const double* row) { add_row(table.row(t % G), row, c_grid.count); });
  table.divide(M);

  print_table(table, c_grid, g_grid);
  const best_cell best = first_largest(table, g_grid.count, c_grid.count, -1);
  global->C = c_grid[best.c];
  // A negative grid value is stored as it is, leaving the width to be estimated from each
  // problem's own points.
  global->gamma = g_grid[best.g];
  out_printf("*** BEST C %f\n", global->C);
  out_printf("*** BEST G %f\n", global->gamma);
  out_printf("*** END L7 MODEL SELECTION *******************************\n\n");
  out_flush();
  return global->C;
}
