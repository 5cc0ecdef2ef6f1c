#include "tools/knnsvm/options.h"

#include <cstdio>
#include <cstdlib>

#include "data/print.h"

namespace {

[[noreturn]] void exit_with_usage() {
  std::fputs(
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
      "-S silent mode (default 0)\n",
      stdout);
  std::exit(1);
}

[[noreturn]] void reject(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::exit(1);
}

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

}  // namespace

void parse_knnsvm_options(int argc, char** argv, svm_settings& settings, lkm_param& lkm,
                          knnsvm_files& files) {
  set_defaults(settings, lkm);

  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (i + 1 >= argc) exit_with_usage();
    const char letter = argv[i][1];
    const char* value = argv[++i];
    switch (letter) {
      case 'K': lkm.K = std::atoi(value); break;
      case 'R': lkm.relaxation = std::atoi(value); break;
      case 't': settings.kernel_type = std::atoi(value); break;
      case 'c': settings.C = std::atof(value); break;
      case 'd': settings.degree = std::atoi(value); break;
      case 'g': settings.gamma = std::atof(value); break;
      case 'r': settings.coef0 = std::atof(value); break;
      case 'S':
        lkm.silent = std::atoi(value) == 1;
        if (lkm.silent) print_hook = print_nothing;
        break;
      default:
        std::fprintf(stderr, "Unknown option: -%c\n", letter);
        exit_with_usage();
    }
  }
  if (settings.kernel_type == POLY && settings.gamma < 0) settings.gamma = 1;

  if (i >= argc) exit_with_usage();
  files.train = argv[i++];
  if (i >= argc) {
    std::fputs("\n\nTesting input file missing!!!\n\n", stdout);
    exit_with_usage();
  }
  files.test = argv[i++];
  if (i >= argc) {
    std::fputs("\n\nOutput label file missing!!!\n\n", stdout);
    exit_with_usage();
  }
  files.output = argv[i];

  // Values the tree and the neighbourhood query cannot work with.
  if (lkm.K < 1) reject("The neighbourhood size k (-K) must be at least 1.");
  if (lkm.relaxation < 0) reject("The relaxation parameter (-R) must not be negative.");
  if (settings.kernel_type < LINEAR || settings.kernel_type > RBF)
    reject("The kernel type (-t) must be 0, 1 or 2.");
}
