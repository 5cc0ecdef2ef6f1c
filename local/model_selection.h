#pragma once
// Model selection: grid searches for C, gamma and K, each setting scored by
// how well SVMs trained on a neighbourhood's outer ring plus cross-validated
// parts of its inner points predict the inner points nearest its centre.
//
// Four forms share one scoring step (score_settings):
//   select_local_model            K x gamma x C over M sampled neighbourhoods
//   select_per_problem            gamma x C inside one local problem
//   select_c_over_neighbourhoods  C over M sampled neighbourhoods
//   select_cg_over_neighbourhoods gamma x C over M sampled neighbourhoods
//
// A negative gamma grid value g is not a width but a request: gamma is
// estimated on the scored set with quantile -g (gamma.h). The chosen value
// is stored as the grid value itself, negative or not.
//
// Shared state: every form draws from the process-wide generator (the inner
// cross-validations' fold splits; draw_selection_neighbourhoods reseeds it)
// and swaps this thread's print_hook around the inner cross-validations.
// Nothing else is shared between grid cells: a cell's work is one
// score_settings call on its own settings copy and a read-only neighbourhood
// view. The forms over neighbourhoods score their (neighbourhood, gamma) rows
// as parallel tasks (ordered_tasks.h), each with a selector buffer of its
// own; scores are summed in the one-thread order.
//
// Grids must hold at least one value (an empty grid ends the program with a
// message and status 1). A cell whose score is not a number never wins; when
// no cell wins at all (every score NaN, or an unknown measure scoring -1),
// the first cell of the grid is chosen.
#include <cstdint>
#include <vector>

#include "data/sample_set.h"
#include "data/svm_settings.h"
#include "local/lkm_param.h"

struct cover_tree;
struct tree_search;
class model_selector;

// Read-only view of one grid: `count` values at `values` (not owned).
template <class T>
struct grid_view {
  const T* values = nullptr;
  int count = 0;

  grid_view() = default;
  grid_view(const T* values, int count) : values(values), count(count) {}
  grid_view(const std::vector<T>& v) : values(v.data()), count(static_cast<int>(v.size())) {}
  const T& operator[](int i) const { return values[i]; }
};

// Neighbourhoods drawn for model selection, in drawing order. Owns each set
// (its record and its x and y arrays, all from malloc; the vectors are the
// training set's). Selection reads them and never changes their counts.
class neighbourhood_list {
 public:
  neighbourhood_list() = default;
  ~neighbourhood_list();
  neighbourhood_list(neighbourhood_list&& other) noexcept;
  neighbourhood_list& operator=(neighbourhood_list&& other) noexcept;
  neighbourhood_list(const neighbourhood_list&) = delete;
  neighbourhood_list& operator=(const neighbourhood_list&) = delete;

  // Takes ownership of `nb`, as nearest_points returns it.
  void add(sample_set* nb) { sets_.push_back(nb); }
  int size() const { return static_cast<int>(sets_.size()); }
  const sample_set* operator[](int i) const { return sets_[i]; }

 private:
  std::vector<sample_set*> sets_;
};

// The position of a drawn centre in a point table of n points (n >= 1).
// Up to 32768 points: random_draw() mod n, one draw. Above that one draw
// cannot reach past the first 32768 points, so two draws are combined into
// a 30-bit number first: (a * 32768 + b) mod n.
int draw_centre(int n);

// Reseeds the generator with `seed`, then draws min(M, point count)
// neighbourhoods of the built tree ct, searched on `search` (a state of ct):
// a centre (draw_centre over the point table) and its `size` nearest
// training points (nearest_points, centre first, sorted by distance),
// accepted unless is_unbalanced with threshold r, which starts
// at r0 for each neighbourhood and falls by 0.002 per rejection (so drawing
// always ends). `size` above the number of points gives all points. With
// M > 0 the search start is marked as queried (mark_search_start_queried).
neighbourhood_list draw_selection_neighbourhoods(cover_tree* ct, tree_search& search, int seed, int M,
                                                 int size, int window, double r0);

// Whether the centre's class (the first label) holds less than r or more
// than 1 - r of the first `window` labels, centre included. A window longer
// than the neighbourhood is cut to it. Unless silent prints
// "%f perc = %f [r=%f] --> return %d\n".
bool is_unbalanced(const sample_set* nb, double r, int window, bool silent);

// Adds to row[c], for every C of the grid, the score (selector->measure) of
// a selector->folds-fold cross-validation of nb's first `inner` points,
// every training part extended by nb's points inner .. size-1, judged on the
// first `scored` inner points. `settings` gives everything but C; it is not
// changed. A request for the automatic class-1 weight (a negative first
// weight for label 1) is scored with the weight auto_class_weight gives on
// nb's first `size` points. The engine is silenced around each cross-validation (and
// print_to_stdout reinstalled after it) unless it already is. `inner` is
// cut to `size`, `scored` to `inner`, `size` to nb->count. The kernel
// values among those points are computed once for all the C values and
// folds (up to kernel_table::max_points points).
void score_settings(model_selector* selector, const sample_set* nb, const svm_settings& settings,
                    grid_view<double> c_grid, double* row, int inner, int size, int scored);

// The generator draws of score_settings with these arguments (its C loop's
// cross-validations), from the generator's current state; for planning
// parallel loops. Leaves the generator where score_settings would.
uint64_t score_settings_draws(const model_selector* selector, const sample_set* nb,
                              const svm_settings& settings, grid_view<double> c_grid, int inner,
                              int size);

// The draws of select_per_problem's scoring of t with these arguments.
uint64_t per_problem_draws(const model_selector* selector, const sample_set* t,
                           const svm_settings& s, grid_view<double> c_grid,
                           grid_view<double> g_grid, int inner, int size);

// The scoring step of every form, called once per (neighbourhood, gamma)
// row of a table with the row's width in settings.gamma: score_settings,
// unless a caller substitutes its own (tests do, to script the scores).
using row_scorer = void (*)(model_selector* selector, const sample_set* nb,
                            const svm_settings& settings, grid_view<double> c_grid, double* row,
                            int inner, int size, int scored);

// The width each gamma grid value stands for on `set`: the value itself when
// it is >= 0, else estimate_gamma(set, -value). The distance sample is
// computed once for all negative values.
std::vector<double> widths_for_grid(model_selector* selector, const sample_set* set,
                                    grid_view<double> g_grid);

// LOCAL: every cell K_i x gamma x C averaged over the neighbourhoods, each
// cut to its K_i nearest points with KP_i inner points, scoring KP_i inner
// points when lkm->score_all_inner is 1, else KP_i / 2. Every K of the grid
// is scored, K_i on the first neighbourhoods_per_k(...)[i] neighbourhoods
// (all of them when fewer were drawn), so that a small K is judged on about
// as many held-out points as the largest. Writes the chosen C and gamma into
// *lkm->param and K, KP into lkm; returns C. Unless lkm->silent prints the
// banners, one table per K and the "*** BEST" lines. k_grid values must not
// exceed the neighbourhoods' size to be scored on K_i points (a shorter
// neighbourhood scores all it has); kp_grid has k_grid.count entries.
// Neighbourhoods a K of the grid is scored on, so that every K is judged
// on about as many held-out points: M for the K with the most scored points
// (KP, or KP / 2 unless score_all_inner is 1), and for another K with s
// scored points ceil(M * s_max / s), at most max_neighbourhood_factor * M.
// Runs draw the largest of them; one entry per kp_grid value.
constexpr int max_neighbourhood_factor = 16;
std::vector<int> neighbourhoods_per_k(int M, grid_view<int> kp_grid, int score_all_inner);

double select_local_model(model_selector* selector, const neighbourhood_list& nbs, lkm_param* lkm,
                          grid_view<double> c_grid, grid_view<double> g_grid, grid_view<int> k_grid,
                          grid_view<int> kp_grid, row_scorer score = score_settings);

// L7 per problem: gamma x C on one set t, with `inner` inner points and
// (inner / 3) * 2 of them scored. Sets t->count to `size` (so that t keeps
// its `size` nearest points for training), writes the chosen C and gamma
// (the grid value) into *s; returns C. Prints its banners, table and
// "*** BEST" lines whatever the silent flag says.
double select_per_problem(model_selector* selector, sample_set* t, svm_settings* s,
                          grid_view<double> c_grid, grid_view<double> g_grid, int inner, int size,
                          row_scorer score = score_settings);

// L1: C alone, averaged over the neighbourhoods (in percent), all `inner`
// points scored. With a negative global gamma and the RBF kernel, each
// neighbourhood is scored with its own estimate (quantile minus that gamma,
// over the whole neighbourhood); the global gamma is restored afterwards.
// Writes the chosen C into *lkm->param; returns it. Prints its banners and
// scores whatever the silent flag says.
double select_c_over_neighbourhoods(model_selector* selector, const neighbourhood_list& nbs,
                                    lkm_param* lkm, grid_view<double> c_grid, int inner, int size,
                                    row_scorer score = score_settings);

// L7 over M: gamma x C averaged over the neighbourhoods, each cut to `size`
// points, all `inner` points scored. Writes the chosen C and gamma (the grid
// value) into *lkm->param; returns C. Prints whatever the silent flag says.
double select_cg_over_neighbourhoods(model_selector* selector, const neighbourhood_list& nbs,
                                     lkm_param* lkm, grid_view<double> c_grid,
                                     grid_view<double> g_grid, int inner, int size,
                                     row_scorer score = score_settings);
