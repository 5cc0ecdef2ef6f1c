#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/alloc.h"
#include "svm/trained_svm.h"

namespace {

const char* const svm_type_names[] = {"c_svc", "nu_svc", "one_class", "epsilon_svr", "nu_svr"};
const char* const kernel_type_names[] = {"linear", "polynomial", "rbf", "sigmoid", "precomputed"};

int pair_count(int k) { return k * (k - 1) / 2; }

void write_doubles(std::FILE* stream, const char* key, const double* values, int n) {
  std::fprintf(stream, "%s", key);
  for (int i = 0; i < n; ++i) std::fprintf(stream, " %g", values[i]);
  std::fprintf(stream, "\n");
}

void write_ints(std::FILE* stream, const char* key, const int* values, int n) {
  std::fprintf(stream, "%s", key);
  for (int i = 0; i < n; ++i) std::fprintf(stream, " %d", values[i]);
  std::fprintf(stream, "\n");
}

// A malformed section cannot be recovered from: the file is broken.
[[noreturn]] void failed_read() { svm_section_read_failed(); }

// Reads one whitespace-delimited token of at most 80 characters.
bool read_token(std::FILE* stream, char* token) { return std::fscanf(stream, "%80s", token) == 1; }

int read_int(std::FILE* stream) {
  char token[81];
  if (!read_token(stream, token)) failed_read();
  char* end;
  errno = 0;
  long value = std::strtol(token, &end, 10);
  if (end == token || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) failed_read();
  return static_cast<int>(value);
}

double read_double(std::FILE* stream) {
  char token[81];
  if (!read_token(stream, token)) failed_read();
  char* end;
  double value = std::strtod(token, &end);
  if (end == token || *end != '\0') failed_read();
  return value;
}

void skip_whitespace(std::FILE* stream) {
  int c;
  while ((c = std::getc(stream)) != EOF && std::isspace(c)) {
  }
  if (c != EOF) std::ungetc(c, stream);
}

void skip_line(std::FILE* stream) {
  int c;
  while ((c = std::getc(stream)) != EOF && c != '\n') {
  }
}

int lookup(const char* name, const char* const* names, int n) {
  for (int i = 0; i < n; ++i)
    if (std::strcmp(name, names[i]) == 0) return i;
  return -1;
}

template <class T>
void read_list(std::FILE* stream, T** target, int n, T (*read_one)(std::FILE*)) {
  std::free(*target);
  *target = alloc_array<T>(n, "model list");
  for (int i = 0; i < n; ++i) (*target)[i] = read_one(stream);
}

// Whether the header read so far describes a model that prediction and
// the support-vector lines can use without leaving any array.
bool header_is_usable(const trained_svm* m, int nr_class_read, const int sized_for[5]) {
  if (nr_class_read < 0 || m->nr_class < 1 || m->total_sv < 0) return false;
  const void* lists[5] = {m->rho, m->probA, m->probB, m->label, m->nr_sv};
  for (int i = 0; i < 5; ++i)
    if (lists[i] != nullptr && sized_for[i] != m->nr_class) return false;
  if (m->rho == nullptr) return false;
  int type = m->settings.svm_type;
  if (type == C_SVC || type == NU_SVC) {
    if (m->label == nullptr || m->nr_sv == nullptr) return false;
    long long sum = 0;
    for (int c = 0; c < m->nr_class; ++c) {
      if (m->nr_sv[c] < 0) return false;
      sum += m->nr_sv[c];
    }
    return sum == m->total_sv;
  }
  return m->nr_class >= 2;
}

}  // namespace

void write_svm_section(std::FILE* stream, const trained_svm* model) {
  const svm_settings& s = model->settings;
  std::fprintf(stream, "svm_type %s\n", svm_type_names[s.svm_type]);
  std::fprintf(stream, "kernel_type %s\n", kernel_type_names[s.kernel_type]);
  if (s.kernel_type == POLY) std::fprintf(stream, "degree %d\n", s.degree);
  if (s.kernel_type == POLY || s.kernel_type == RBF || s.kernel_type == SIGMOID)
    std::fprintf(stream, "gamma %g\n", s.gamma);
  if (s.kernel_type == POLY || s.kernel_type == SIGMOID) std::fprintf(stream, "coef0 %g\n", s.coef0);

  int k = model->nr_class;
  int pairs = pair_count(k);
  std::fprintf(stream, "nr_class %d\n", k);
  std::fprintf(stream, "total_sv %d\n", model->total_sv);
  write_doubles(stream, "rho", model->rho, pairs);
  if (model->label) write_ints(stream, "label", model->label, k);
  if (model->probA) write_doubles(stream, "probA", model->probA, pairs);
  if (model->probB) write_doubles(stream, "probB", model->probB, pairs);
  if (model->nr_sv) write_ints(stream, "nr_sv", model->nr_sv, k);

  std::fprintf(stream, "SV\n");
  for (int i = 0; i < model->total_sv; ++i) {
    for (int r = 0; r < k - 1; ++r) std::fprintf(stream, "%.16g ", model->coefficients[r][i]);
    std::fprintf(stream, "%d\n", sentinel_of(model->SV[i])->index);
  }
}

void svm_section_read_failed() {
  std::fprintf(stdout, "Error n svm_load_model2\n");
  std::fflush(stdout);
  std::exit(1);
}

trained_svm* svm_load_model2(std::FILE* stream, const sample_set* points) {
  if (stream == nullptr) return nullptr;
  trained_svm* model = new trained_svm();
  // Class count each list was read with, in the order rho, probA, probB,
  // label, nr_sv.
  int sized_for[5] = {-1, -1, -1, -1, -1};
  int nr_class_read = -1;
  char token[81];

  for (;;) {
    if (!read_token(stream, token)) failed_read();
    if (std::strcmp(token, "svm_type") == 0) {
      if (!read_token(stream, token)) failed_read();
      int type = lookup(token, svm_type_names, 5);
      if (type < 0) {
        std::fprintf(stderr, "unknown svm type.\n");
        free_trained_svm(model);
        return nullptr;
      }
      model->settings.svm_type = type;
    } else if (std::strcmp(token, "kernel_type") == 0) {
      if (!read_token(stream, token)) failed_read();
      int type = lookup(token, kernel_type_names, 5);
      if (type < 0) {
        std::fprintf(stderr, "unknown kernel function.\n");
        free_trained_svm(model);
        return nullptr;
      }
      model->settings.kernel_type = type;
    } else if (std::strcmp(token, "degree") == 0) {
      model->settings.degree = read_int(stream);
    } else if (std::strcmp(token, "gamma") == 0) {
      model->settings.gamma = read_double(stream);
    } else if (std::strcmp(token, "coef0") == 0) {
      model->settings.coef0 = read_double(stream);
    } else if (std::strcmp(token, "nr_class") == 0) {
      model->nr_class = read_int(stream);
      // Too few classes, or so many that the pair count overflows, cannot
      // size the lists.
      if (model->nr_class < 1 || model->nr_class > 46340) failed_read();
      nr_class_read = model->nr_class;
    } else if (std::strcmp(token, "total_sv") == 0) {
      model->total_sv = read_int(stream);
      if (model->total_sv < 0) failed_read();
    } else if (std::strcmp(token, "rho") == 0 || std::strcmp(token, "probA") == 0 ||
               std::strcmp(token, "probB") == 0) {
      if (nr_class_read < 0) failed_read();
      int which = token[0] == 'r' ? 0 : token[4] == 'A' ? 1 : 2;
      double** target = which == 0 ? &model->rho : which == 1 ? &model->probA : &model->probB;
      read_list<double>(stream, target, pair_count(model->nr_class), read_double);
      sized_for[which] = model->nr_class;
    } else if (std::strcmp(token, "label") == 0 || std::strcmp(token, "nr_sv") == 0) {
      if (nr_class_read < 0) failed_read();
      bool is_label = token[0] == 'l';
      read_list<int>(stream, is_label ? &model->label : &model->nr_sv, model->nr_class, read_int);
      sized_for[is_label ? 3 : 4] = model->nr_class;
    } else if (std::strcmp(token, "SV") == 0) {
      skip_line(stream);
      break;
    } else {
      std::fprintf(stderr, "unknown text in model file: [%s]\n", token);
      free_trained_svm(model);
      return nullptr;
    }
  }

  if (!header_is_usable(model, nr_class_read, sized_for)) failed_read();
  if (model->total_sv > 0 && (points == nullptr || points->x == nullptr)) failed_read();

  int rows = model->nr_class - 1;
  int n = model->total_sv;
  model->coefficients = alloc_array<double*>(rows, "model->sv_coef");
  for (int r = 0; r < rows; ++r) model->coefficients[r] = alloc_array<double>(n, "model->sv_coef[i]");
  model->SV = alloc_array<sparse_feature*>(n, "model->SV");
  for (int j = 0; j < n; ++j) {
    for (int r = 0; r < rows; ++r) model->coefficients[r][j] = read_double(stream);
    long long position = -static_cast<long long>(read_int(stream));
    if (position < 0 || position >= points->count) failed_read();
    skip_whitespace(stream);
    model->SV[j] = points->x[position];
  }
  model->owns_vectors = false;
  return model;
}

void free_trained_svm(trained_svm* model) {
  if (model == nullptr) return;
  if (model->owns_vectors && model->total_sv > 0) std::free(model->SV[0]);
  if (model->coefficients)
    for (int r = 0; r < model->nr_class - 1; ++r) std::free(model->coefficients[r]);
  std::free(model->SV);
  std::free(model->coefficients);
  std::free(model->rho);
  std::free(model->label);
  std::free(model->probA);
  std::free(model->probB);
  std::free(model->nr_sv);
  delete model;
}
