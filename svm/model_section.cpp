#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/alloc.h"
#include "data/read_failure.h"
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

// Failures inside the section reader, caught at its boundary. A note is the
// message of an unknown name or key; a malformed section has none.
struct section_error {
  std::string note;
};

[[noreturn]] void failed_read() { throw section_error{""}; }

// The stream of one section and the bytes it can still hold.
struct section_stream {
  std::FILE* f;
  long long end;  // offset of the stream's end, -1 when unknown

  // Fails unless `items` values of at least `bytes_each` characters (with
  // the white space that ends each) fit in what is left of the stream: a
  // count that cannot be right asks for nothing.
  void need(long long items, long long bytes_each) const {
    if (end < 0) return;
    const long at = std::ftell(f);
    if (at >= 0 && items > (end - at) / bytes_each) failed_read();
  }

  // Reads one whitespace-delimited token of at most 80 characters. The
  // writer ends every token with white space, so one that runs on (longer
  // than 80 characters) or stops at the end of the stream (a file cut
  // inside its last line) is a failed read.
  void token(char* out) {
    if (std::fscanf(f, "%80s", out) != 1) failed_read();
    const int c = std::getc(f);
    if (c == EOF || !std::isspace(c)) failed_read();
    std::ungetc(c, f);
  }
  int read_int() {
    char text[81];
    token(text);
    char* stop;
    errno = 0;
    const long value = std::strtol(text, &stop, 10);
    if (stop == text || *stop != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) failed_read();
    return static_cast<int>(value);
  }
  double read_double() {
    char text[81];
    token(text);
    char* stop;
    const double value = std::strtod(text, &stop);
    if (stop == text || *stop != '\0') failed_read();
    return value;
  }
  // Kernel parameters feed every kernel value: a nan or an infinity makes
  // every prediction of the model meaningless.
  double read_finite() {
    const double value = read_double();
    if (!std::isfinite(value)) failed_read();
    return value;
  }

  void skip_whitespace() {
    int c;
    while ((c = std::getc(f)) != EOF && std::isspace(c)) {
    }
    if (c != EOF) std::ungetc(c, f);
  }
  void skip_line() {
    int c;
    while ((c = std::getc(f)) != EOF && c != '\n') {
    }
  }
};

int lookup(const char* name, const char* const* names, int n) {
  for (int i = 0; i < n; ++i)
    if (std::strcmp(name, names[i]) == 0) return i;
  return -1;
}

// Every value of a list takes a character and the white space after it.
template <class T, class Read>
void read_list(section_stream& in, T** target, int n, Read read_one) {
  in.need(n, 2);
  std::free(*target);
  *target = alloc_array<T>(n, "model list");
  for (int i = 0; i < n; ++i) (*target)[i] = read_one();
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

namespace {

void read_header(section_stream& in, trained_svm* model) {
  // Class count each list was read with, in the order rho, probA, probB,
  // label, nr_sv.
  int sized_for[5] = {-1, -1, -1, -1, -1};
  int nr_class_read = -1;
  char token[81];
  for (;;) {
    in.token(token);
    if (std::strcmp(token, "svm_type") == 0) {
      in.token(token);
      const int type = lookup(token, svm_type_names, 5);
      if (type < 0) throw section_error{"unknown svm type.\n"};
      model->settings.svm_type = type;
    } else if (std::strcmp(token, "kernel_type") == 0) {
      in.token(token);
      const int type = lookup(token, kernel_type_names, 5);
      if (type < 0) throw section_error{"unknown kernel function.\n"};
      model->settings.kernel_type = type;
    } else if (std::strcmp(token, "degree") == 0) {
      model->settings.degree = in.read_int();
    } else if (std::strcmp(token, "gamma") == 0) {
      model->settings.gamma = in.read_finite();
    } else if (std::strcmp(token, "coef0") == 0) {
      model->settings.coef0 = in.read_finite();
    } else if (std::strcmp(token, "nr_class") == 0) {
      model->nr_class = in.read_int();
      // Too few classes, or so many that the pair count overflows, cannot
      // size the lists.
      if (model->nr_class < 1 || model->nr_class > 46340) failed_read();
      nr_class_read = model->nr_class;
    } else if (std::strcmp(token, "total_sv") == 0) {
      model->total_sv = in.read_int();
      if (model->total_sv < 0) failed_read();
    } else if (std::strcmp(token, "rho") == 0 || std::strcmp(token, "probA") == 0 ||
               std::strcmp(token, "probB") == 0) {
      if (nr_class_read < 0) failed_read();
      const int which = token[0] == 'r' ? 0 : token[4] == 'A' ? 1 : 2;
      double** target = which == 0 ? &model->rho : which == 1 ? &model->probA : &model->probB;
      read_list(in, target, pair_count(model->nr_class), [&] { return in.read_double(); });
      sized_for[which] = model->nr_class;
    } else if (std::strcmp(token, "label") == 0 || std::strcmp(token, "nr_sv") == 0) {
      if (nr_class_read < 0) failed_read();
      const bool is_label = token[0] == 'l';
      read_list(in, is_label ? &model->label : &model->nr_sv, model->nr_class, [&] { return in.read_int(); });
      sized_for[is_label ? 3 : 4] = model->nr_class;
    } else if (std::strcmp(token, "SV") == 0) {
      in.skip_line();
      break;
    } else {
      throw section_error{std::string("unknown text in model file: [") + token + "]\n"};
    }
  }
  if (!header_is_usable(model, nr_class_read, sized_for)) failed_read();
}

// One line per support vector: its nr_class-1 coefficients and its id.
void read_support_vectors(section_stream& in, trained_svm* model, const sample_set* points) {
  const int rows = model->nr_class - 1;
  const int n = model->total_sv;
  if (n > 0 && (points == nullptr || points->x == nullptr)) failed_read();
  in.need(static_cast<long long>(n) * (rows + 1), 2);
  model->coefficients = alloc_array<double*>(rows, "model->sv_coef");
  for (int r = 0; r < rows; ++r) model->coefficients[r] = nullptr;
  for (int r = 0; r < rows; ++r) model->coefficients[r] = alloc_array<double>(n, "model->sv_coef[i]");
  model->SV = alloc_array<sparse_feature*>(n, "model->SV");
  for (int j = 0; j < n; ++j) {
    for (int r = 0; r < rows; ++r) model->coefficients[r][j] = in.read_double();
    const long long position = -static_cast<long long>(in.read_int());
    if (position < 0 || position >= points->count) failed_read();
    in.skip_whitespace();
    model->SV[j] = points->x[position];
  }
}

}  // namespace

trained_svm* read_svm_section(std::FILE* stream, const sample_set* points, long long stream_size,
                              read_failure* failure) {
  section_stream in{stream, stream_size};
  trained_svm* model = new trained_svm();
  try {
    read_header(in, model);
    read_support_vectors(in, model, points);
  } catch (const section_error& e) {
    free_trained_svm(model);
    failure->note = e.note;
    failure->message = "Error n svm_load_model2\n";
    failure->on_stdout = true;
    return nullptr;
  }
  model->owns_vectors = false;
  return model;
}

trained_svm* svm_load_model2(std::FILE* stream, const sample_set* points) {
  if (stream == nullptr) return nullptr;
  read_failure failure;
  trained_svm* model = read_svm_section(stream, points, stream_end(stream), &failure);
  if (model != nullptr) return model;
  if (failure.note.empty()) fail_run(failure);
  std::fputs(failure.note.c_str(), stderr);
  return nullptr;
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
