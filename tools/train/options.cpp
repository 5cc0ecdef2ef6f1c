/*
 * Parses the training tool's command line into the two settings records and the file names.
 * Options are written over freshly initialised records, check_values refuses unusable numbers, and
 * only then are missing grids filled in and KP derived from K. The file names are read last,
 * because the fold count and the selection mode decide whether a model file must be named. A
 * failure at any point returns at once and leaves the grids allocated so far in the records, for
 * the caller to free.
 */
#include "tools/train/options.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "covertree/cover_tree.h"
#include "data/alloc.h"
#include "local/grid_search.h"

const char* const train_usage_text =
    "Usage: Tovu-SVM-train [options] input_dataset_file model_file\n"
    "options:\n"
    "-t kernel_type : set type of kernel function (default 2)\n"
    "\t0 -- linear: u'*v\n"
    "\t1 -- polynomial: (gamma*u'*v + coef0)^degree\n"
    "\t2 -- radial basis function: exp(-gamma*|u-v|^2)\n"
    "-L local model selection (default 0)\n"
    "\t0 -- no local model selecion \n"
    "\t1 -- local model selection on C K and kernel parameters on -M local models (the ranges "
    "are specified with -C -G -N)\n"
    "-R relaxation parameter for cover trees (default 1)\n"
    "-K neighborhood size k\n"
    "-P assignement neighborhood size as fraction of K such that: K'=K*P (default 0.5)\n"
    "-d degree : set degree in kernel function (default 3)\n"
    "-g gamma : set gamma (locally) in kernel function, negative values for estimation based on "
    "histogram of distances (default = -0.5 for RBF, default = 1 for polynomial kernels)\n"
    "-r coef0 : set coef0 in kernel function (default 0)\n"
    "-c cost : set the parameter C of C-SVC, epsilon-SVR, and nu-SVR (default 1)\n"
    "-C c values for local grid model selection separated by ':' \n"
    "-G G values for local grid model selection separated by ':' \n"
    "-N K values for local grid model selection separated by ':' \n"
    "-M number of local models used for local model selection \n"
    "-wi weight: set the parameter C of class i to weight*C, for C-SVC (default 1)\n"
    "-b probability_estimates : whether to train local models for probability estimates, 0 or 1 "
    "(default 0)\n"
    "-v n: n-fold cross validation mode\n"
    "-S silent mode (default 0)\n";

namespace {

option_table train_options(svm_settings* s, lkm_param* lkm) {
  return {
      int_option('t', &s->kernel_type),
      int_option('d', &s->degree),
      real_option('g', &s->gamma),
      real_option('r', &s->coef0),
      real_option('c', &s->C),
      real_option('m', &s->cache_mb),
      real_option('e', &s->tolerance),
      real_option('p', &s->svr_epsilon),
      int_option('h', &s->shrinking),
      int_option('b', &s->probability_estimates),
      class_weight_option(s),
      int_option('K', &lkm->K),
      real_option('P', &lkm->kp_fraction),
      int_option('R', &lkm->relaxation),
      int_option('L', &lkm->selection_mode),
      int_option('M', &lkm->selection_models),
      real_list_option('C', &lkm->c_grid, &lkm->c_grid_count, "lkm_param->c_grid"),
      real_list_option('G', &lkm->g_grid, &lkm->g_grid_count, "lkm_param->g_grid"),
      int_list_option('N', &lkm->k_grid, &lkm->k_grid_count, "lkm_param->k_grid"),
      real_option('T', &lkm->balance_threshold),
      int_option('O', &lkm->selection_measure),
      int_option('E', &lkm->cv_measure),
      int_option('u', &lkm->add_positives),
      {'v',
       [lkm](const char*, const char* value) {
         // The field is set before it is tested, so a refused value remains in the record. Because
         // anything below 2 returns the message, an nfold below 2 later in the parse can only be
         // the starting value.
         lkm->nfold = read_int(value);
         return std::string(lkm->nfold < 2 ? "n-fold cross validation: n must >= 2\n" : "");
       }},
      equals_one_option('S', &lkm->silent),
  };
}

// Values the run cannot work with, refused before any data is read.
// Whether truncating `v` toward zero gives an int.
bool fits_int(double v) { return v > INT_MIN - 1.0 && v < INT_MAX + 1.0; }

// Reports the first broken rule and changes nothing. It sees the grids as typed, before defaults
// are filled in, so the loops over k_grid need a count of 0 or less whenever no list was given.
parse_result check_values(const svm_settings* s, const lkm_param* lkm) {
  if (lkm->K < 1) return bad_value("neighborhood size -K must be >= 1\n");
  if (lkm->relaxation < 0) return bad_value("relaxation parameter -R must be >= 0\n");
  if (lkm->relaxation > max_relaxation) return bad_value("relaxation parameter -R must be <= 1000000\n");
  if (s->kernel_type < LINEAR || s->kernel_type > RBF)
    return bad_value(
        "kernel type -t must be 0 (linear), 1 (polynomial) or 2 (radial basis function); other "
        "kernels define no tree distance\n");
  if (lkm->selection_measure < 0 || lkm->selection_measure > 3)
    return bad_value(
        "selection measure -O must be 0 (accuracy), 1 (precision), 2 (recall) or 3 (F-measure)\n");
  if (lkm->balance_threshold > 1) return bad_value("balance threshold -T must be at most 1\n");
  // Only mode 0 and the grid search pass without -M.
  if (lkm->selection_mode != 0 && lkm->selection_mode != grid_search_mode && lkm->selection_models < 1)
    return bad_value(
        "local model selection (-L) needs -M, the number of sampled neighbourhoods (at least 1)\n");
  if (lkm->selection_mode != 0) {
    for (int k = 0; k < lkm->k_grid_count; ++k)
      if (lkm->k_grid[k] < 1) return bad_value("every K value of -N must be >= 1\n");
  }
  // K' = K * P is truncated to an int, for -K and for every K of -N: a
  // product that no int holds (or nan) has no value to truncate to.
  bool assignment_fits = fits_int(lkm->K * lkm->kp_fraction);
  // P is not limited to 1 here, so a product can leave the range upward too: K 1000 and P 3000000
  // give 3e9 and are refused. A product of 2147483647.5 still passes, since truncating it gives
  // INT_MAX.
  for (int k = 0; k < lkm->k_grid_count; ++k) assignment_fits &= fits_int(lkm->k_grid[k] * lkm->kp_fraction);
  if (!assignment_fits) return bad_value("assignment size K*P (-K, -N, -P) must lie within the int range\n");
  // A C list given without selection is not examined, since its count is passed as 0.
  const std::string cost = refused_cost(s, lkm->c_grid, lkm->selection_mode != 0 ? lkm->c_grid_count : 0,
                                        training_cost_refusals());
  if (!cost.empty()) return bad_value(cost);
  return parse_result{};
}

// Copies the values into an array owned by the record. The old pointer is overwritten without
// being freed, so the caller must pass a grid that is null or already released.
void set_grid(std::vector<double> values, double** grid, int* count, const char* label) {
  *grid = alloc_array<double>(static_cast<int>(values.size()), label);
  std::copy(values.begin(), values.end(), *grid);
  *count = static_cast<int>(values.size());
}

// The grid search fills in its default C and gamma grids (the K grid needs
// the dataset: the driver fills it in). Only the RBF kernel searches gamma:
// the linear kernel has none, and the polynomial one shapes the tree's
// distance with it, so both keep the one current value.
void complete_search_grids(const svm_settings* s, lkm_param* lkm) {
  if (!lkm->c_grid) set_grid(default_c_grid(), &lkm->c_grid, &lkm->c_grid_count, "lkm_param->c_grid");
  if (s->kernel_type != RBF) {
    // A list given with -G is dropped for these kernels. It has to be freed before set_grid
    // replaces the pointer; when no list was given, freeing null does nothing.
    std::free(lkm->g_grid);
    lkm->g_grid = nullptr;
    set_grid({s->gamma}, &lkm->g_grid, &lkm->g_grid_count, "lkm_param->g_grid");
  } else if (!lkm->g_grid) {
    set_grid(default_gamma_grid(), &lkm->g_grid, &lkm->g_grid_count, "lkm_param->g_grid");
  }
  // From here on nfold no longer tells whether -v was given, which is why parse_train_options also
  // tests the mode before it skips the model name.
  if (lkm->nfold < 2) lkm->nfold = grid_search_default_folds;
}

// Model selection with a grid left out selects from the one current value.
void complete_selection_grids(const svm_settings* s, lkm_param* lkm) {
  if (lkm->selection_mode == 0) return;
  if (lkm->selection_mode == grid_search_mode) {
    complete_search_grids(s, lkm);
    return;
  }
  // Each grid is completed on its own. With -C 1:10, gamma -0.5, K 200 and neither -G nor -N, the
  // grids end up as {1, 10}, {-0.5} and {200}.
  if (!lkm->c_grid) {
    lkm->c_grid = alloc_array<double>(1, "lkm_param->c_grid");
    lkm->c_grid[0] = s->C;
    lkm->c_grid_count = 1;
  }
  if (!lkm->g_grid) {
    lkm->g_grid = alloc_array<double>(1, "lkm_param->g_grid");
    lkm->g_grid[0] = s->gamma;
    lkm->g_grid_count = 1;
  }
  if (!lkm->k_grid) {
    lkm->k_grid = alloc_array<int>(1, "lkm_param->k_grid");
    lkm->k_grid[0] = lkm->K;
    lkm->k_grid_count = 1;
  }
}

}  // namespace

parse_result parse_train_options(int argc, const char* const* argv, svm_settings* settings,
                                 lkm_param* lkm, train_files* files) {
  *settings = svm_settings{};
  *lkm = lkm_param{};
  // Must follow the assignment above, which replaces every field of the record.
  lkm->param = settings;

  parse_result r = read_options(argc, argv, train_options(settings, lkm));
  if (!r.ok()) return r;
  const parse_result checked = check_values(settings, lkm);
  if (!checked.ok()) return checked;

  // Has to come before the grids are completed, because they copy gamma: a later change would
  // leave the old negative value in g_grid.
  if (settings->kernel_type == POLY && settings->gamma < 0) settings->gamma = 1;
  complete_selection_grids(settings, lkm);
  // Cannot leave the int range, because check_values tested this product. K 25 and P 0.5 give
  // 12.5, truncated to 12.
  lkm->KP = static_cast<int>(lkm->K * lkm->kp_fraction);

  int i = r.next_argument;
  if (i >= argc) return usage_error();
  files->input_name = argv[i];
  // Plain cross-validation only reports, so with -v 5 the dataset name is enough. Training and the
  // grid search need a second name, and its absence is a usage error.
  if (lkm->nfold < 2 || lkm->selection_mode == grid_search_mode) {
    if (i + 1 >= argc) return usage_error();
    files->model_name = argv[i + 1];
  }
  return r;
}
