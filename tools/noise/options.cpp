/*
 * Turns the command lines of the two noise-reduction programs into filled settings records. Both
 * parsers follow one sequence: defaults, option table, file names, value checks, then the values
 * derived from the options. The order matters, because the table writes through pointers over the
 * defaults, and the derived values may only be computed from numbers that passed the checks. The
 * first step that is not ok ends the parse and its outcome goes back to the caller, while grids
 * allocated by then stay in the records.
 */
#include "tools/noise/options.h"

#include <algorithm>
#include <climits>

#include "covertree/cover_tree.h"
#include "data/alloc.h"
#include "tools/noise/noise_reducer.h"

const char* const ostrel_usage_text =
    "Usage: Ostrel [options] input_dataset_file edited_dataset_file\n"
    "options:\n"
    "-K neighborhood size k\n"
    "-P assignement neighborhood size as fraction of K such that: K'=K*P (default 0.5)\n"
    "-t kernel_type : set type of kernel function (default 2)\n"
    "\t0 -- linear: u'*v\n"
    "\t1 -- polynomial: (gamma*u'*v + coef0)^degree\n"
    "\t2 -- radial basis function: exp(-gamma*|u-v|^2)\n"
    "-L local model selection (default 0)\n"
    "\t0 -- no local model selecion \n"
    "\t1 -- local model selection on C K and kernel parameters on -M local models (the ranges "
    "are specified with -C -G -N)\n"
    "-R relaxation parameter for cover trees (default 3)\n"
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
    "-S silent mode (default 0)\n";

const char* const knnsvm_nr_usage_text =
    "Usage: KelmoSVM-nr [options] input_dataset_file utput_edited_dataset_file \n"
    "options:\n"
    "-R relaxation parameter for cover trees (default 1)\n"
    "-K neighborhood size k\n"
    "-t kernel_type : set type of kernel function (default 2)\n"
    "\t0 -- linear: u'*v\n"
    "\t1 -- polynomial: (gamma*u'*v + coef0)^degree\n"
    "\t2 -- radial basis function: exp(-gamma*|u-v|^2)\n"
    "-c cost : set the parameter C of C-SVC, epsilon-SVR, and nu-SVR (default 1)\n"
    "-d degree : set degree in kernel function (default 3)\n"
    "-g gamma : set gamma (locally) in kernel function, negative values for estimation based on "
    "histogram of distances (default = -0.5 for RBF, default = 1 for polynomial kernels)\n"
    "-r coef0 : set coef0 in kernel function \n";

namespace {

// Settings shared by both tools before parsing; each tool then sets what
// differs.
void set_common_defaults(svm_settings* s, lkm_param* lkm) {
  *s = svm_settings{};
  s->svm_type = C_SVC;
  s->kernel_type = RBF;
  s->degree = 3;
  s->coef0 = 0;
  s->cache_mb = 100;
  s->tolerance = 0.001;
  s->C = 100;
  s->nu = 0.5;
  s->svr_epsilon = 0.1;
  s->shrinking = 1;
  s->probability_estimates = 0;

  *lkm = lkm_param{};
  // The link has to follow the assignment above, which overwrites the whole record.
  lkm->param = s;
  lkm->nfold = 0;
  lkm->K = 1000;
  lkm->KP = 500;
  lkm->relaxation = 3;
  lkm->conservative = false;
  // A count of -1 makes the loops over a grid in check_values run zero times, so an absent list
  // needs no test of its own there.
  lkm->c_grid_count = -1;  // no list
  lkm->g_grid_count = -1;
  lkm->k_grid_count = -1;
  lkm->silent = false;
  lkm->add_positives = 0;
  lkm->kp_fraction = 0.5;
  lkm->selection_mode = 0;
  lkm->selection_models = 0;  // none: -L 1 requires -M
  lkm->selection_measure = 0;
}

// Options both tools take (KelmoSVM-nr takes exactly these).
option_table common_options(svm_settings* s, lkm_param* lkm) {
  // Each entry receives the address of the field its letter sets, so both records must outlive the
  // table.
  return {
      int_option('K', &lkm->K),
      int_option('R', &lkm->relaxation),
      int_option('t', &s->kernel_type),
      real_option('c', &s->C),
      real_option('g', &s->gamma),
      real_option('e', &s->tolerance),
      int_option('h', &s->shrinking),
      equals_one_option('S', &lkm->silent),
      int_option('L', &lkm->selection_mode),
      int_option('M', &lkm->selection_models),
      real_list_option('C', &lkm->c_grid, &lkm->c_grid_count, "lkm_param->c_grid"),
      real_list_option('G', &lkm->g_grid, &lkm->g_grid_count, "lkm_param->g_grid"),
      int_list_option('N', &lkm->k_grid, &lkm->k_grid_count, "lkm_param->k_grid"),
      class_weight_option(s),
  };
}

// Appends Ostrel's own letters to a copy of the shared table. Adding a letter here keeps it
// unknown to KelmoSVM-nr, while adding it to common_options gives it to both tools.
option_table ostrel_options(svm_settings* s, lkm_param* lkm) {
  option_table table = common_options(s, lkm);
  table.insert(table.end(), {
                                real_option('P', &lkm->kp_fraction),
                                int_option('T', &lkm->score_all_inner),
                                positive_option('O', &lkm->conservative),
                                int_option('d', &s->degree),
                                real_option('r', &s->coef0),
                                real_option('m', &s->cache_mb),
                                real_option('p', &s->svr_epsilon),
                            });
  return table;
}

// Takes the two arguments from index i on, the first one that is not an option. With argc 5 and i
// 3 the names are argv[3] and argv[4]; with i 4 the second is missing and the result is a usage
// error that leaves files untouched. Further arguments are ignored.
parse_result read_file_names(int argc, const char* const* argv, int i, noise_files* files) {
  if (i + 1 >= argc) return usage_error();
  files->input = argv[i];
  files->edited = argv[i + 1];
  return parse_result{};
}

// Selects the rules in check_values that differ: the -N and K * P ranges apply to Ostrel, the
// required -C and -G lists to KelmoSVM-nr.
enum class noise_tool { ostrel, knnsvm_nr };

// Values no run could work with, and -L without what selection needs.
// Ostrel fills the grids it misses; its local machine selects K from -N.
// KelmoSVM-nr fills none and selects no K.
bool fits_int(double v) { return v > INT_MIN - 1.0 && v < INT_MAX + 1.0; }

// Changes nothing and reports only the first broken rule. It runs before gamma is adjusted and
// before grids are filled in, so a null grid here means that the option was not given.
parse_result check_values(const svm_settings* s, const lkm_param* lkm, noise_tool tool) {
  if (lkm->K < 1) return bad_value("neighborhood size -K must be >= 1\n");
  if (lkm->relaxation < 0) return bad_value("relaxation parameter -R must be >= 0\n");
  // The message spells the limit out as a number, so it has to change together with
  // max_relaxation.
  if (lkm->relaxation > max_relaxation) return bad_value("relaxation parameter -R must be <= 1000000\n");
  if (s->kernel_type < LINEAR || s->kernel_type > RBF)
    return bad_value(
        "kernel type -t must be 0 (linear), 1 (polynomial) or 2 (radial basis function); other "
        "kernels define no tree distance\n");
  // Every selection form draws -M neighbourhoods and averages over them.
  if (lkm->selection_mode != 0 && lkm->selection_models < 1)
    return bad_value(
        "local model selection (-L) needs -M, the number of sampled neighbourhoods (at least 1)\n");
  if (lkm->selection_mode != 0 && tool == noise_tool::ostrel)
    for (int k = 0; k < lkm->k_grid_count; ++k)
      if (lkm->k_grid[k] < 1) return bad_value("every K value of -N must be >= 1\n");
  // K' = K * P is truncated to an int (for -K and every K of -N); P is
  // limited to 1 first, so only nan or a product below the int range has no
  // value to truncate to.
  if (tool == noise_tool::ostrel) {
    // The order of the arguments matters: std::min returns the first one when the comparison is
    // false, so a nan fraction stays nan and fails fits_int below. Swapped, nan would silently
    // become 1.
    const double P = std::min(lkm->kp_fraction, 1.0);
    // With K 1000, a P of 5 counts as 1 and gives 1000, which fits; a P of -3000000 gives -3e9,
    // below the int range, and is refused.
    bool fits = fits_int(lkm->K * P);
    for (int k = 0; k < lkm->k_grid_count; ++k) fits = fits && fits_int(lkm->k_grid[k] * P);
    if (!fits) return bad_value("assignment size K*P (-K, -N, -P) must lie within the int range\n");
  }
  // The C list is examined only when selection is on. The std::max turns the -1 of an absent list
  // into a count of 0.
  const std::string cost = refused_cost(s, lkm->c_grid, lkm->selection_mode != 0 ? std::max(0, lkm->c_grid_count) : 0,
                                        training_cost_refusals());
  if (!cost.empty()) return bad_value(cost);
  if (lkm->selection_mode == 1 && tool == noise_tool::knnsvm_nr) {
    // The polynomial kernel passes without either list. An RBF run that lacks both is told about
    // -C first.
    if (s->kernel_type != POLY && lkm->c_grid == nullptr)
      return bad_value("local model selection (-L 1) needs the C values (-C)\n");
    if (s->kernel_type == RBF && lkm->g_grid == nullptr)
      return bad_value("local model selection (-L 1) with the RBF kernel needs the G values (-G)\n");
  }
  return parse_result{};
}

// The pointer alone decides whether a grid was given; the count is not looked at. With K 200 and
// no -N, k_grid becomes {200} with count 1. The new array belongs to the record and is released
// with the other grids.
template <class T>
void fill_one_element_grid(T** grid, int* count, T value, const char* label) {
  if (*grid != nullptr) return;
  *grid = alloc_array<T>(1, label);
  (*grid)[0] = value;
  *count = 1;
}

}  // namespace

parse_result parse_ostrel_options(int argc, const char* const* argv, svm_settings* settings,
                                  lkm_param* lkm, noise_files* files) {
  set_common_defaults(settings, lkm);
  // By the usage text a negative gamma asks for an estimate from the histogram of distances. This
  // default suits the RBF kernel; the polynomial one gets its own value after the checks.
  settings->gamma = -0.5;
  lkm->score_all_inner = EDIT_LOCAL_MACHINE;
  lkm->balance_threshold = 0;

  parse_result r = read_options(argc, argv, ostrel_options(settings, lkm));
  if (!r.ok()) return r;
  const parse_result named = read_file_names(argc, argv, r.next_argument, files);
  if (!named.ok()) return named;
  const parse_result checked = check_values(settings, lkm, noise_tool::ostrel);
  if (!checked.ok()) return checked;

  // This also catches the default: with -t 1 and no -g, gamma is still -0.5 here and becomes 1. It
  // must come before the grids are filled, because g_grid copies gamma.
  if (settings->kernel_type == POLY && settings->gamma < 0) settings->gamma = 1;
  // The local problems hold K points; more than K inner points do not exist.
  // Limiting P itself keeps K' within K for every K that selection tries.
  if (lkm->kp_fraction > 1) lkm->kp_fraction = 1;
  // The conversion is defined because check_values tested the same product with the same limit on
  // P. K 7 and P 0.5 give 3.5, truncated to 3.
  lkm->KP = static_cast<int>(lkm->K * lkm->kp_fraction);
  if (lkm->selection_mode == 1) {
    fill_one_element_grid(&lkm->k_grid, &lkm->k_grid_count, lkm->K, "lkm_param->k_grid");
    fill_one_element_grid(&lkm->g_grid, &lkm->g_grid_count, settings->gamma, "lkm_param->g_grid");
    fill_one_element_grid(&lkm->c_grid, &lkm->c_grid_count, settings->C, "lkm_param->c_grid");
  }
  return r;
}

parse_result parse_knnsvm_nr_options(int argc, const char* const* argv, svm_settings* settings,
                                     lkm_param* lkm, noise_files* files) {
  set_common_defaults(settings, lkm);
  settings->gamma = 0;
  // No letter of the common table reaches this field or balance_threshold, so both keep the values
  // set here.
  lkm->score_all_inner = EDIT_KNN_SVM;
  lkm->balance_threshold = 0.33;

  parse_result r = read_options(argc, argv, common_options(settings, lkm));
  if (!r.ok()) return r;
  const parse_result named = read_file_names(argc, argv, r.next_argument, files);
  if (!named.ok()) return named;
  const parse_result checked = check_values(settings, lkm, noise_tool::knnsvm_nr);
  if (!checked.ok()) return checked;

  if (settings->kernel_type == POLY && settings->gamma < 0) settings->gamma = 1;
  return r;
}
