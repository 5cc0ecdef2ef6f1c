#include "tools/knnsvm/options.h"

#include "covertree/cover_tree.h"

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

  svm_settings* param = lkm.param;
  lkm = lkm_param{};
  lkm.param = param;
  lkm.K = 1;
  lkm.KP = 1;
  lkm.relaxation = 1;
  lkm.silent = false;
  lkm.nfold = 0;
}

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
  };
}

}  // namespace

parse_result parse_knnsvm_options(int argc, const char* const* argv, svm_settings& settings,
                                  lkm_param& lkm, knnsvm_files& files) {
  set_defaults(settings, lkm);
  parse_result r = read_options(argc, argv, knnsvm_options(settings, lkm));
  if (!r.ok()) return r;
  if (settings.kernel_type == POLY && settings.gamma < 0) settings.gamma = 1;

  int i = r.next_argument;
  if (i >= argc) return usage_error();
  files.train = argv[i++];
  if (i >= argc) return usage_error("", "\n\nTesting input file missing!!!\n\n");
  files.test = argv[i++];
  if (i >= argc) return usage_error("", "\n\nOutput label file missing!!!\n\n");
  files.output = argv[i];

  // Values the tree and the neighbourhood query cannot work with.
  if (lkm.K < 1) return bad_value("The neighbourhood size k (-K) must be at least 1.\n");
  if (lkm.relaxation < 0) return bad_value("The relaxation parameter (-R) must not be negative.\n");
  if (lkm.relaxation > max_relaxation)
    return bad_value("The relaxation parameter (-R) must be at most 1000000.\n");
  if (settings.kernel_type < LINEAR || settings.kernel_type > RBF)
    return bad_value("The kernel type (-t) must be 0, 1 or 2.\n");
  const std::string cost =
      refused_cost(&settings, nullptr, 0,
                   {"The cost C (-c) must be a positive finite number.\n", "", "", ""});
  if (!cost.empty()) return bad_value(cost);
  return r;
}
