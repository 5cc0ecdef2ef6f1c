#include "tools/train/options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/alloc.h"
#include "data/print.h"

namespace {

const char* const usage_text =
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

// Numbers are read from the start of the text; text that is not a number
// reads as 0 and is not an error. Integers saturate instead of overflowing.
int read_int(const char* text) {
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

double read_double(const char* text) { return std::strtod(text, nullptr); }

// Pieces of a ':'-separated list, in order; an empty piece is an empty string.
int count_list_entries(const char* text) {
  int n = 1;
  for (const char* c = text; *c; ++c)
    if (*c == ':') ++n;
  return n;
}

template <class T, class Read>
T* read_list(const char* text, int* count, const char* label, Read read) {
  *count = count_list_entries(text);
  T* values = alloc_array<T>(*count, label);
  std::string piece;
  int k = 0;
  for (const char* c = text;; ++c) {
    if (*c == ':' || *c == '\0') {
      values[k++] = static_cast<T>(read(piece.c_str()));
      piece.clear();
      if (*c == '\0') break;
    } else {
      piece.push_back(*c);
    }
  }
  return values;
}

void append_weight(svm_settings* s, int label, double value) {
  ++s->weight_count;
  s->weight_labels = realloc_array(s->weight_labels, s->weight_count, "weight_label");
  s->weights = realloc_array(s->weights, s->weight_count, "weight");
  s->weight_labels[s->weight_count - 1] = label;
  s->weights[s->weight_count - 1] = value;
}

[[noreturn]] void usage_error(const char* message) {
  std::fputs(message, stderr);
  exit_with_train_usage();
}

[[noreturn]] void value_error(const char* message) {
  std::fputs(message, stderr);
  std::exit(1);
}

// Model selection needs its count of neighbourhoods, a measure it can score
// with and K values a neighbourhood can have; a grid left out is the one
// current value.
void complete_selection_options(svm_settings* settings, lkm_param* lkm, bool models_given) {
  if (lkm->selection_measure < 0 || lkm->selection_measure > 3)
    value_error("selection measure -O must be 0 (accuracy), 1 (precision), 2 (recall) or 3 (F-measure)\n");
  if (lkm->balance_threshold > 1) value_error("balance threshold -T must be at most 1\n");
  if (lkm->selection_mode == 0) return;
  if (!models_given || lkm->selection_models < 1)
    value_error("local model selection (-L) needs -M, the number of sampled neighbourhoods (at least 1)\n");
  for (int k = 0; k < lkm->k_grid_count; ++k)
    if (lkm->k_grid[k] < 1) value_error("every K value of -N must be >= 1\n");
  if (!lkm->c_grid) {
    lkm->c_grid = alloc_array<double>(1, "lkm_param->c_grid");
    lkm->c_grid[0] = settings->C;
    lkm->c_grid_count = 1;
  }
  if (!lkm->g_grid) {
    lkm->g_grid = alloc_array<double>(1, "lkm_param->g_grid");
    lkm->g_grid[0] = settings->gamma;
    lkm->g_grid_count = 1;
  }
  if (!lkm->k_grid) {
    lkm->k_grid = alloc_array<int>(1, "lkm_param->k_grid");
    lkm->k_grid[0] = lkm->K;
    lkm->k_grid_count = 1;
  }
}

}  // namespace

void exit_with_train_usage() {
  std::fputs(usage_text, stdout);
  std::fflush(stdout);
  std::exit(1);
}

train_files parse_train_options(int argc, char** argv, svm_settings* settings, lkm_param* lkm) {
  *settings = svm_settings{};
  *lkm = lkm_param{};
  lkm->param = settings;

  bool models_given = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    if (i + 1 >= argc) exit_with_train_usage();
    const char* value = argv[i + 1];
    switch (argv[i][1]) {
      case 't': settings->kernel_type = read_int(value); break;
      case 'd': settings->degree = read_int(value); break;
      case 'g': settings->gamma = read_double(value); break;
      case 'r': settings->coef0 = read_double(value); break;
      case 'c': settings->C = read_double(value); break;
      case 'm': settings->cache_mb = read_double(value); break;
      case 'e': settings->tolerance = read_double(value); break;
      case 'p': settings->svr_epsilon = read_double(value); break;
      case 'h': settings->shrinking = read_int(value); break;
      case 'b': settings->probability_estimates = read_int(value); break;
      case 'w': append_weight(settings, read_int(argv[i] + 2), read_double(value)); break;
      case 'K': lkm->K = read_int(value); break;
      case 'P': lkm->kp_fraction = read_double(value); break;
      case 'R': lkm->relaxation = read_int(value); break;
      case 'L': lkm->selection_mode = read_int(value); break;
      case 'M':
        lkm->selection_models = read_int(value);
        models_given = true;
        break;
      case 'C':
        std::free(lkm->c_grid);
        lkm->c_grid = read_list<double>(value, &lkm->c_grid_count, "lkm_param->c_grid", read_double);
        break;
      case 'G':
        std::free(lkm->g_grid);
        lkm->g_grid = read_list<double>(value, &lkm->g_grid_count, "lkm_param->g_grid", read_double);
        break;
      case 'N':
        std::free(lkm->k_grid);
        lkm->k_grid = read_list<int>(value, &lkm->k_grid_count, "lkm_param->k_grid", read_int);
        break;
      case 'T': lkm->balance_threshold = read_double(value); break;
      case 'O': lkm->selection_measure = read_int(value); break;
      case 'E': lkm->cv_measure = read_int(value); break;
      case 'u': lkm->add_positives = read_int(value); break;
      case 'v':
        lkm->nfold = read_int(value);
        if (lkm->nfold < 2) usage_error("n-fold cross validation: n must >= 2\n");
        break;
      case 'S':
        lkm->silent = read_int(value) == 1;
        if (lkm->silent) print_hook = print_nothing;
        break;
      default:
        std::fprintf(stderr, "Unknown option: -%c\n", argv[i][1]);
        exit_with_train_usage();
    }
  }

  // Values the run cannot work with are refused here, before any data is read.
  if (lkm->K < 1) value_error("neighborhood size -K must be >= 1\n");
  if (lkm->relaxation < 0) value_error("relaxation parameter -R must be >= 0\n");
  if (settings->kernel_type < LINEAR || settings->kernel_type > RBF)
    value_error(
        "kernel type -t must be 0 (linear), 1 (polynomial) or 2 (radial basis function); other "
        "kernels define no tree distance\n");

  if (settings->kernel_type == POLY && settings->gamma < 0) settings->gamma = 1;
  complete_selection_options(settings, lkm, models_given);
  lkm->KP = static_cast<int>(lkm->K * lkm->kp_fraction);

  train_files files;
  if (i >= argc) exit_with_train_usage();
  files.input_name = argv[i];
  if (lkm->nfold < 2) {
    if (i + 1 >= argc) exit_with_train_usage();
    files.model_name = argv[i + 1];
  }
  return files;
}
