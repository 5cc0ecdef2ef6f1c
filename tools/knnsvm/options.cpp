/*
 * Turns the command line into a filled settings record, a filled lkm record and up to three file
 * names. Defaults go in first, then an option table whose entries point straight into both records
 * overwrites them, then missing grids are completed. Only after that are the file names taken,
 * because the fold count and the grids decide how many are required. Range checks come last, so a
 * missing file name is reported before a bad value.
 */
#include "tools/knnsvm/options.h"

#include "covertree/cover_tree.h"
#include "data/alloc.h"

const char* const knnsvm_usage_text =
    "Usage: KelmoSVM [options] training_dataset_file [testing_dataset_file output_label_file]\n"
    "options:\n"
    "-R relaxation parameter for cover trees (default 1)\n"
    "-K neighborhood size k\n"
    "-t kernel_type : set type of kernel function (default 2)\n"
    "\t0 -- linear: u'*v\n"
    "\t1 -- polynomial: (gamma*u'*v + coef0)^degree\n"
    "\t2 -- radial basis function: exp(-gamma*|u-v|^2)\n"
    "-c cost : set the parameter C of C-SVC, epsilon-SVR, and nu-SVR (default 1)\n"
    "-d degree : set degree in kernel function (default 3)\n"
    "-g gamma : set gamma (locally) in kernel function, negative values for estimation based "
    "on histogram of distances (default = -0.5 for RBF, default = 1 for polynomial kernels)\n"
    "-r coef0 : set coef0 in kernel function \n"
    "-S silent mode (default 0)\n";

namespace {

void set_defaults(svm_settings& settings, lkm_param& lkm) {
  settings = svm_settings{};
  settings.svm_type = C_SVC;
  settings.kernel_type = RBF;
  settings.degree = 3;
  settings.gamma = -0.5;
  settings.coef0 = 0;
  settings.cache_mb = 100;
  settings.tolerance = 0.001;
  settings.C = 100;
  settings.nu = 0.5;
  settings.svr_epsilon = 0.1;
  settings.shrinking = 1;
  settings.probability_estimates = 0;
  settings.weight_count = 0;

  // The whole-record reset would wipe the caller's link to its settings, so the pointer is carried
  // across it.
  svm_settings* param = lkm.param;
  lkm = lkm_param{};
  lkm.param = param;
  lkm.K = 1;
  lkm.KP = 1;
  lkm.relaxation = 1;
  lkm.silent = false;
  lkm.nfold = 0;
}

// The entries hold addresses and a reference into both records, so these must outlive the table.
option_table knnsvm_options(svm_settings& s, lkm_param& lkm) {
  return {
      int_option('K', &lkm.K),
      int_option('R', &lkm.relaxation),
      int_option('t', &s.kernel_type),
      real_option('c', &s.C),
      int_option('d', &s.degree),
      real_option('g', &s.gamma),
      real_option('r', &s.coef0),
      equals_one_option('S', &lkm.silent),
      {'v',
       [&lkm](const char*, const char* value) {
         // The value is stored before it is judged; a non-empty string reports the refusal, an
         // empty one accepts.
         lkm.nfold = read_int(value);
         return std::string(lkm.nfold < 2 ? "n-fold cross validation: n must >= 2\n" : "");
       }},
      int_list_option('N', &lkm.k_grid, &lkm.k_grid_count, "lkm_param->k_grid"),
      real_list_option('C', &lkm.c_grid, &lkm.c_grid_count, "lkm_param->c_grid"),
      real_list_option('G', &lkm.g_grid, &lkm.g_grid_count, "lkm_param->g_grid"),
  };
}

// A grid left out is the one current value; without -v the search takes
// knnsvm_search_default_folds folds.
void complete_knnsvm_grids(const svm_settings& s, lkm_param& lkm) {
  // With -K 7 -C 1:10 this gives the K grid {7}, so the search covers K 7 with costs 1 and 10. The
  // array is heap-allocated because main releases all three grids with std::free.
  if (!lkm.k_grid) {
    lkm.k_grid = alloc_array<int>(1, "lkm_param->k_grid");
    lkm.k_grid[0] = lkm.K;
    lkm.k_grid_count = 1;
  }
  if (!lkm.c_grid) {
    lkm.c_grid = alloc_array<double>(1, "lkm_param->c_grid");
    lkm.c_grid[0] = s.C;
    lkm.c_grid_count = 1;
  }
  if (!lkm.g_grid) {
    lkm.g_grid = alloc_array<double>(1, "lkm_param->g_grid");
    lkm.g_grid[0] = s.gamma;
    lkm.g_grid_count = 1;
  }
  if (lkm.nfold < 2) lkm.nfold = knnsvm_search_default_folds;
}

// Values the tree and the neighbourhood query cannot work with.
parse_result check_values(const svm_settings& settings, const lkm_param& lkm, parse_result r) {
  // Tested before the grid: -K 0 with -C 1:10 also puts 0 in the completed K grid, and the message
  // should name -K, not -N.
  if (lkm.K < 1) return bad_value("The neighbourhood size k (-K) must be at least 1.\n");
  if (lkm.relaxation < 0) return bad_value("The relaxation parameter (-R) must not be negative.\n");
  if (lkm.relaxation > max_relaxation)
    return bad_value("The relaxation parameter (-R) must be at most 1000000.\n");
  if (settings.kernel_type < LINEAR || settings.kernel_type > RBF)
    return bad_value("The kernel type (-t) must be 0, 1 or 2.\n");
  for (int k = 0; k < lkm.k_grid_count; ++k)
    if (lkm.k_grid[k] < 1) return bad_value("Every neighbourhood size of -N must be at least 1.\n");
  // An empty result means that no cost was refused.
  const std::string cost = refused_cost(
      &settings, lkm.c_grid, lkm.c_grid_count,
      {"The cost C (-c) must be a positive finite number.\n",
       "Every cost of -C must be a positive finite number.\n", "", ""});
  if (!cost.empty()) return bad_value(cost);
  return r;
}

}  // namespace

// Completion fills grids only when one was already given, so the answer is the same before and
// after it.
bool knnsvm_grid_search(const lkm_param& lkm) {
  return lkm.k_grid_count > 0 || lkm.c_grid_count > 0 || lkm.g_grid_count > 0;
}

parse_result parse_knnsvm_options(int argc, const char* const* argv, svm_settings& settings,
                                  lkm_param& lkm, knnsvm_files& files) {
  // Must precede reading, since it overwrites both records entirely.
  set_defaults(settings, lkm);
  parse_result r = read_options(argc, argv, knnsvm_options(settings, lkm));
  if (!r.ok()) return r;
  // A negative gamma requests an estimate, which is made for RBF alone. This runs before
  // completion so that -t 1 -N 3:5 gets the gamma grid {1}, not {-0.5}.
  if (settings.kernel_type == POLY && settings.gamma < 0) settings.gamma = 1;
  const bool grid = knnsvm_grid_search(lkm);
  if (grid) complete_knnsvm_grids(settings, lkm);

  int i = r.next_argument;
  if (i >= argc) return usage_error();
  files.train = argv[i++];
  // Cross-validation alone reads no testing file; a grid search predicts
  // one with its best cell when it is given.
  if (lkm.nfold >= 2 && (!grid || i >= argc)) return check_values(settings, lkm, r);
  // Reached without a testing file only when no folds are set, that is, for plain prediction.
  if (i >= argc) return usage_error("", "\n\nTesting input file missing!!!\n\n");
  files.test = argv[i++];
  if (i >= argc) return usage_error("", "\n\nOutput label file missing!!!\n\n");
  files.output = argv[i];
  return check_values(settings, lkm, r);
}
