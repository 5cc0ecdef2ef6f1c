/*
 * Turns the command line into kernel settings, run parameters and file names. Defaults are written
 * first and the options are then stored over them through pointers, so an option left out keeps
 * its default. The fold count and the K grid decide which file names are required, and the range
 * checks come last.
 */
#include "tools/knn/options.h"

#include "covertree/cover_tree.h"

const char* const kelmo_usage_text =
    "Usage: Kelmo [options] training_dataset_file [testing_dataset_file output_label_file]\n"
    "options:\n"
    "-K neighborhood size k\n"
    "-C conservative variant for the majority rule , 0 or 1 (default 0)\n"
    "-R relaxation parameter for cover trees (default 1)\n"
    "-t kernel_type : set type of kernel function (default 2)\n"
    "\t0 -- linear: u'*v\n"
    "\t1 -- polynomial: (gamma*u'*v + coef0)^degree\n"
    "\t2 -- radial basis function: exp(-gamma*|u-v|^2) [EQUIVALENT TO LINEAR KERNEL!]\n"
    "-d degree : set degree in kernel function (default 3)\n"
    "-r coef0 : set coef0 in kernel function (defaul 1)\n"
    "-s knn strategy : (defaul 0 = majority rule)\n"
    "-g gamma : set gamma in kernel function, negative values for estimation based on histogram "
    "of distances (default = -0.5 for RBF, default = 1 for polynomial kernels)\n"
    "-v n: n-fold cross validation mode\n"
    "-S silent mode (default 0)\n";

namespace {

// Both records are reset as a whole first, because main passes them in raw memory; fields not
// named below, such as k_grid, which main frees even after a failed parse, thus have a defined
// value.
void set_defaults(svm_settings* settings, lkm_param* lkm) {
  *settings = svm_settings{};
  settings->kernel_type = RBF;
  settings->degree = 3;
  // A negative gamma asks for an estimate instead of giving the value itself.
  settings->gamma = -0.5;
  settings->coef0 = 0;
  *lkm = lkm_param{};
  // Zero stands for no -v, which the parser later reads as test mode or, with a grid, as the
  // default fold count.
  lkm->nfold = 0;
  lkm->K = 1;
  lkm->KP = 1;
  // A pointer, not a copy: options read later and the gamma adjustment reach the tree through it,
  // and settings must outlive lkm's use.
  lkm->param = settings;
  lkm->relaxation = 0;
  lkm->conservative = false;
  lkm->silent = false;
  lkm->knn_strategy = 0;
  lkm->cv_measure = 0;
}

option_table kelmo_options(svm_settings* s, lkm_param* lkm) {
  return {
      int_option('K', &lkm->K),
      positive_option('C', &lkm->conservative),
      int_option('R', &lkm->relaxation),
      int_option('t', &s->kernel_type),
      int_option('d', &s->degree),
      real_option('r', &s->coef0),
      int_option('s', &lkm->knn_strategy),
      real_option('g', &s->gamma),
      {'v',
       [lkm](const char*, const char* value) {
         // The value is stored before it is checked, so -v 1 leaves nfold at 1 along with the
         // message.
         lkm->nfold = read_int(value);
         return std::string(lkm->nfold < 2 ? "n-fold cross validation: n must >= 2\n" : "");
       }},
      equals_one_option('S', &lkm->silent),
      int_option('E', &lkm->cv_measure),
      int_list_option('N', &lkm->k_grid, &lkm->k_grid_count, "lkm_param->k_grid"),
  };
}

}  // namespace

parse_result parse_kelmo_command_line(int argc, const char* const* argv, svm_settings* settings,
                                      lkm_param* lkm, kelmo_files* files) {
  set_defaults(settings, lkm);
  parse_result r = read_options(argc, argv, kelmo_options(settings, lkm));
  if (!r.ok()) return r;
  // The RBF default makes no sense for the polynomial kernel: -t 1 without -g turns -0.5 into 1.
  // An explicit negative -g is replaced as well, while 0 stays.
  if (settings->kernel_type == POLY && settings->gamma < 0) settings->gamma = 1;

  const int i = r.next_argument;
  if (i >= argc) return usage_error();
  files->train = argv[i];
  // A K grid (-N) is searched by cross-validation, with 5 folds without -v;
  // the testing file it may predict with the best K is optional.
  const bool grid = lkm->k_grid_count > 0;
  if (grid && lkm->nfold < 2) lkm->nfold = kelmo_search_default_folds;
  // Without -v or -N both further names are required. With -N, a training file alone is enough,
  // but a testing file then needs an output file too. With -v alone, further names are ignored.
  if (lkm->nfold < 2 || (grid && i + 1 < argc)) {
    if (i + 1 >= argc) return usage_error("", "\n\nTesting input file missing!!!\n\n");
    files->test = argv[i + 1];
    if (i + 2 >= argc) return usage_error("", "\n\nOutput label file missing!!!\n\n");
    files->output = argv[i + 2];
  }

  // Values are checked after the file names, so a missing name is reported before a bad value.
  if (lkm->K < 1) return bad_value("Kelmo: the neighbourhood size -K must be at least 1\n");
  if (lkm->relaxation < 0)
    return bad_value("Kelmo: the relaxation parameter -R must not be negative\n");
  if (lkm->relaxation > max_relaxation)
    return bad_value("Kelmo: the relaxation parameter -R must be at most 1000000\n");
  for (int k = 0; k < lkm->k_grid_count; ++k)
    if (lkm->k_grid[k] < 1) return bad_value("Kelmo: every neighbourhood size of -N must be at least 1\n");
  // One range test is enough because the accepted kernels are the consecutive values 0, 1 and 2.
  if (settings->kernel_type < LINEAR || settings->kernel_type > RBF)
    return bad_value(
        "Kelmo: kernel type -t must be 0 (linear), 1 (polynomial) or 2 (radial basis "
        "function); other kernels define no tree distance\n");
  return r;
}
