#include "tools/knn/options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "data/print.h"

namespace {

const char* const usage_text =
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

[[noreturn]] void exit_with_usage() {
  std::fputs(usage_text, stdout);
  std::fflush(stdout);
  std::exit(1);
}

[[noreturn]] void exit_with_message(const char* message) {
  std::fflush(stdout);
  std::fputs(message, stderr);
  std::exit(1);
}

// Reads a leading integer as atoi does (text that is no number reads as 0),
// clamped to the int range instead of overflowing.
int read_int(const char* text) {
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void set_defaults(svm_settings* settings, lkm_param* lkm) {
  *settings = svm_settings{};
  settings->kernel_type = RBF;
  settings->degree = 3;
  settings->gamma = -0.5;
  settings->coef0 = 0;
  *lkm = lkm_param{};
  lkm->nfold = 0;
  lkm->K = 1;
  lkm->KP = 1;
  lkm->param = settings;
  lkm->relaxation = 0;
  lkm->conservative = false;
  lkm->silent = false;
  lkm->knn_strategy = 0;
  lkm->cv_measure = 0;
}

}  // namespace

void parse_kelmo_command_line(int argc, char** argv, svm_settings* settings, lkm_param* lkm,
                              kelmo_files* files) {
  set_defaults(settings, lkm);

  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    if (i + 1 >= argc) exit_with_usage();
    const char* value = argv[i + 1];
    switch (argv[i][1]) {
      case 'K': lkm->K = read_int(value); break;
      case 'C': lkm->conservative = read_int(value) > 0; break;
      case 'R': lkm->relaxation = read_int(value); break;
      case 't': settings->kernel_type = read_int(value); break;
      case 'd': settings->degree = read_int(value); break;
      case 'r': settings->coef0 = std::atof(value); break;
      case 's': lkm->knn_strategy = read_int(value); break;
      case 'g': settings->gamma = std::atof(value); break;
      case 'v':
        lkm->nfold = read_int(value);
        if (lkm->nfold < 2) {
          std::fprintf(stderr, "n-fold cross validation: n must >= 2\n");
          exit_with_usage();
        }
        break;
      case 'S':
        lkm->silent = read_int(value) == 1;
        if (lkm->silent) print_hook = print_nothing;
        break;
      case 'E': lkm->cv_measure = read_int(value); break;
      default:
        std::fprintf(stderr, "Unknown option: -%c\n", argv[i][1]);
        exit_with_usage();
    }
  }
  if (settings->kernel_type == POLY && settings->gamma < 0) settings->gamma = 1;

  if (i >= argc) exit_with_usage();
  files->train = argv[i];
  if (lkm->nfold < 2) {
    if (i + 1 >= argc) {
      std::printf("\n\nTesting input file missing!!!\n\n");
      exit_with_usage();
    }
    files->test = argv[i + 1];
    if (i + 2 >= argc) {
      std::printf("\n\nOutput label file missing!!!\n\n");
      exit_with_usage();
    }
    files->output = argv[i + 2];
  }

  if (lkm->K < 1) exit_with_message("Kelmo: the neighbourhood size -K must be at least 1\n");
  if (lkm->relaxation < 0)
    exit_with_message("Kelmo: the relaxation parameter -R must not be negative\n");
  if (settings->kernel_type < LINEAR || settings->kernel_type > RBF)
    exit_with_message(
        "Kelmo: kernel type -t must be 0 (linear), 1 (polynomial) or 2 (radial basis "
        "function); other kernels define no tree distance\n");
}
