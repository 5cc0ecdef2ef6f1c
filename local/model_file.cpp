#include "local/model_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "covertree/node_pool.h"
#include "covertree/tree_file.h"
#include "data/alloc.h"
#include "data/kernel.h"
#include "data/output_file.h"
#include "data/processes.h"
#include "data/read_failure.h"
#include "svm/trained_svm.h"

namespace {

constexpr double model_file_version = 0.5;

bool has_degree(int kernel_type) { return kernel_type == POLY; }
bool has_gamma(int kernel_type) {
  return kernel_type == POLY || kernel_type == RBF || kernel_type == SIGMOID;
}
bool has_coef0(int kernel_type) { return kernel_type == POLY || kernel_type == SIGMOID; }

// ---------------------------------------------------------------- writing

void write_header(std::FILE* f, const machine_model* m) {
  const ct_tree* t = m->tree->tree;
  const svm_settings& p = *m->tree->param;
  std::fprintf(f, "COVER TREE version %g\n", model_file_version);
  std::fprintf(f, "PEN %d\n", m->tree->PEN);
  std::fprintf(f, "n_points %d\n", t->prob->count);
  std::fprintf(f, "rt_min_lev %d\n", t->rt_min_lev);
  std::fprintf(f, "rt_max_lev %d\n", t->rt_max_lev);
  std::fprintf(f, "n_local_probs %d\n", m->n_local_probs);
  std::fprintf(f, "K %d\n", m->K);
  std::fprintf(f, "KP %d\n", m->KP);
  std::fprintf(f, "svm_type %d\n", p.svm_type);
  std::fprintf(f, "kernel_type %d\n", p.kernel_type);
  if (has_degree(p.kernel_type)) std::fprintf(f, "degree %d\n", p.degree);
  if (has_gamma(p.kernel_type)) std::fprintf(f, "gamma %g\n", p.gamma);
  if (has_coef0(p.kernel_type)) std::fprintf(f, "coef0 %g\n", p.coef0);
}

void write_points(std::FILE* f, const sample_set* prob) {
  for (int i = 0; i < prob->count; ++i) {
    const sparse_feature* x = prob->x[i];
    int n = 1;
    while (x[n - 1].index > 0) ++n;
    std::fprintf(f, "%g %d %d ", prob->y[i], prob->k_rank[i], prob->lpm_ind[i]);
    std::fprintf(f, "%d ", n);
    for (int j = 0; j < n; ++j) std::fprintf(f, "%d:%.8g ", x[j].index, x[j].value);
    std::fputc('\n', f);
  }
  std::fputc('\n', f);
}

void write_models(std::FILE* f, const machine_model* m) {
  std::fputs("MODELS\n", f);
  for (int t = 0; t < m->n_local_probs; ++t) {
    if (t > 0) std::fputc('\n', f);
    write_svm_section(f, m->local_models[t]);
  }
}

// ---------------------------------------------------------------- reading

// The fewest bytes a point line and an SVM section can take, to check the
// counts of the header against what the rest of the file can hold: four
// numbers, the sentinel "d:d" and a newline; the keys every SVM section has.
constexpr long long min_point_bytes = 8;
constexpr long long min_section_bytes = 48;  // svm_type, kernel_type, nr_class, total_sv, rho, SV

struct model_header {
  int PEN = 0, n_points = 0, rt_min_lev = 0, rt_max_lev = 0, n_local_probs = 0, K = 0, KP = 0;
};

// Every field must be one that the writer can have written: counts the rest
// of the file can hold, a relaxation a tree can be built with, the svm types
// that the sections name, a kernel with a tree distance and finite kernel
// parameters.
void read_header(model_reader& r, machine_model* m, model_header* h) {
  double version = 0;
  if (!r.next_line() || std::sscanf(r.line.c_str(), "COVER TREE version %lf", &version) != 1) r.format_error();
  if (version != model_file_version)
    throw model_error{{std::string(r.name) + " file: Wrong cover type version (line: " + r.line + "\n)", false, ""}};
  h->PEN = r.header_int("PEN", 0, max_relaxation);
  compute_powers(m->tree.get(), h->PEN);
  h->n_points = r.header_int("n_points", 1, INT_MAX);
  if (h->n_points > r.bytes_left() / min_point_bytes) r.format_error();
  h->rt_min_lev = r.header_int("rt_min_lev", INT_MIN, INT_MAX);
  h->rt_max_lev = r.header_int("rt_max_lev", INT_MIN, INT_MAX);
  // The searches read the radius of every level from rt_max_lev down: a span
  // no tree built here can have would read outside the table, and a span the
  // file cannot store would ask for a table it has no use for.
  if (!levels_fit(m->tree.get(), h->rt_min_lev, h->rt_max_lev)) r.format_error();
  const long long span = static_cast<long long>(h->rt_max_lev) - h->rt_min_lev + 1;
  if (span > r.bytes_left() / min_level_bytes) r.format_error();
  reserve_levels(m->tree.get(), h->rt_max_lev);
  // A high relaxation gives a point several problems: only the sections
  // bound their number.
  h->n_local_probs = r.header_int("n_local_probs", 1, INT_MAX);
  if (h->n_local_probs > r.bytes_left() / min_section_bytes) r.format_error();

  auto* p = static_cast<svm_settings*>(malloc_or_exit(sizeof(svm_settings), "param"));
  *p = svm_settings{};
  m->tree->param = p;
  h->K = r.header_int("K", 1, h->n_points);
  h->KP = r.header_int("KP", 1, INT_MAX);
  p->svm_type = r.header_int("svm_type", C_SVC, NU_SVR);
  p->kernel_type = r.header_int("kernel_type", LINEAR, RBF);
  if (has_degree(p->kernel_type)) p->degree = r.header_int("degree", INT_MIN, INT_MAX);
  if (has_gamma(p->kernel_type)) p->gamma = r.header_double("gamma");
  if (has_coef0(p->kernel_type)) p->coef0 = r.header_double("coef0");

  m->K = h->K;
  m->KP = h->KP;
  m->local_models = alloc_array<trained_svm*>(h->n_local_probs, "local_models");
  for (int t = 0; t < h->n_local_probs; ++t) m->local_models[t] = nullptr;
  m->n_local_probs = h->n_local_probs;
}

sample_set* new_point_table(int room, int lpm_room, const char* x_label, const char* y_label,
                            const char* rank_label, const char* lpm_label, const char* label) {
  auto* s = static_cast<sample_set*>(malloc_or_exit(sizeof(sample_set), label));
  *s = sample_set{};
  s->x = alloc_array<sparse_feature*>(room, x_label);
  s->y = alloc_array<double>(room, y_label);
  s->k_rank = alloc_array<int32_t>(room, rank_label);
  s->lpm_ind = alloc_array<int32_t>(lpm_room, lpm_label);
  return s;
}

// One element "index:value": nothing between the three parts.
bool read_element(std::FILE* f, long long* index, double* value) {
  if (std::fscanf(f, "%lld", index) != 1 || std::getc(f) != ':') return false;
  const int c = std::getc(f);
  if (c == EOF || std::isspace(c)) return false;
  std::ungetc(c, f);
  return std::fscanf(f, "%lf", value) == 1;
}

// The elements of point i as the dataset reader would accept them: features
// of strictly ascending indices in 1..INT_MAX, then the sentinel -i, every
// value finite (the sentinel's is the point's self value).
bool valid_elements(const std::vector<std::pair<long long, double>>& e, int i) {
  long long previous = 0;
  for (std::size_t j = 0; j < e.size(); ++j) {
    if (!std::isfinite(e[j].second)) return false;
    const bool last = j + 1 == e.size();
    if (last) return e[j].first == -i;
    if (e[j].first <= previous || e[j].first > INT_MAX) return false;
    previous = e[j].first;
  }
  return false;
}

// One point line: label, rank, model index, element count, then exactly
// that many elements up to the newline. They are gathered before the vector
// is allocated, so that a count no line holds asks for nothing.
sparse_feature* read_point(model_reader& r, int i, int n_local_probs, double* y, int* k_rank, int* lpm_ind,
                           std::vector<std::pair<long long, double>>& elements) {
  long long rank = 0, model = 0, n = 0;
  if (std::fscanf(r.f, "%lf", y) != 1 || !r.number(&rank) || !r.number(&model) || !r.number(&n))
    model_reader::loading_error();
  // Labels are grouped as ints, as the dataset reader requires.
  if (!std::isfinite(*y) || *y < INT_MIN || *y > INT_MAX) model_reader::element_error(i);
  if (rank < -1 || rank > INT_MAX || model < -1 || model >= n_local_probs || n < 1)
    model_reader::element_error(i);

  elements.clear();
  for (int c; (c = std::getc(r.f)) != EOF && c != '\n';) {
    if (std::isspace(c)) continue;
    std::ungetc(c, r.f);
    long long index;
    double value;
    if (static_cast<long long>(elements.size()) == n || !read_element(r.f, &index, &value))
      model_reader::element_error(i);
    elements.emplace_back(index, value);
  }
  if (static_cast<long long>(elements.size()) != n || !valid_elements(elements, i)) model_reader::element_error(i);
  auto* v = alloc_array<sparse_feature>(static_cast<std::size_t>(n), "pr_prob->x[i]");
  for (std::size_t j = 0; j < elements.size(); ++j) v[j] = {static_cast<int>(elements[j].first), elements[j].second};
  *k_rank = static_cast<int>(rank);
  *lpm_ind = static_cast<int>(model);
  return v;
}

// Reads the point table into pr_prob and the tree's own table: every point
// (retrieval_mode 0) or the centres only. Returns the number of centres taken.
int read_points(model_reader& r, machine_model* m, const model_header& h) {
  const bool all_points = m->retrieval_mode == 0;
  const int room = all_points ? h.n_points : h.n_local_probs;
  sample_set* prob = new_point_table(room, h.n_points, "prob->x", "prob->y", "tree->prob->k_rank",
                                     "tree->prob->lpm_ind", "tree->prob");
  m->tree->tree->prob = prob;
  sample_set* pr = new_point_table(h.n_points, h.n_points, "pr_prob->x", "pr_prob->y",
                                   "pr_prob->y", "pr_prob->lpm_ind", "pr_prob");
  m->stored_points = pr;

  std::vector<std::pair<long long, double>> elements;
  int capacity = room;
  int centers = 0;
  for (int i = 0; i < h.n_points; ++i) {
    double y;
    int rank, model;
    sparse_feature* v = read_point(r, i, h.n_local_probs, &y, &rank, &model, elements);
    pr->x[i] = v;
    pr->y[i] = y;
    pr->k_rank[i] = rank;
    pr->lpm_ind[i] = model;
    pr->count = i + 1;
    if (all_points) {
      prob->x[i] = v;
      prob->y[i] = y;
      prob->k_rank[i] = rank;
      prob->count = i + 1;
    } else if (rank == 0) {
      if (centers == capacity) {  // more centres than problems: keep them all
        capacity *= 2;
        prob->x = realloc_array(prob->x, capacity, "prob->x");
        prob->y = realloc_array(prob->y, capacity, "prob->y");
        prob->k_rank = realloc_array(prob->k_rank, capacity, "tree->prob->k_rank");
      }
      prob->x[centers] = v;
      prob->y[centers] = y;
      prob->k_rank[centers] = 0;
      ++centers;
      prob->count = centers;
    }
    prob->lpm_ind[i] = model;
  }
  return centers;
}

void read_models(model_reader& r, machine_model* m) {
  do {
    if (!r.next_line()) r.format_error();
  } while (r.line != "MODELS\n");
  // A section that does not read leaves the stream inside it, so the
  // following sections cannot be trusted either: the whole file fails.
  for (int t = 0; t < m->n_local_probs; ++t) {
    read_failure failure;
    m->local_models[t] = read_svm_section(r.f, m->stored_points, r.end, &failure);
    if (m->local_models[t] == nullptr) throw model_error{failure};
  }
}

void read_model(model_reader& r, machine_model* m) {
  model_header h;
  read_header(r, m, &h);

  auto* t = static_cast<ct_tree*>(malloc_or_exit(sizeof(ct_tree), "tree"));
  *t = ct_tree{nullptr, nullptr, nullptr, m->tree->param, h.rt_min_lev, h.rt_max_lev};
  m->tree->tree = t;

  const int centers = read_points(r, m, h);
  if (!m->tree->silent) std::printf("N_LOCAL_PROBS %d, NC %d\n", h.n_local_probs, centers);

  if (m->retrieval_mode == 0) {
    read_tree_levels(r, m->tree.get());
  } else {
    if (centers == 0) model_reader::loading_error();
    if (centers < h.n_local_probs) {
      sample_set* prob = t->prob;
      prob->x = realloc_array(prob->x, centers, "prob->x");
      prob->y = realloc_array(prob->y, centers, "prob->y");
      prob->k_rank = realloc_array(prob->k_rank, centers, "tree->prob->k_rank");
    }
    build_center_tree(r, m->tree.get(), h.rt_min_lev, h.rt_max_lev);
  }
  read_models(r, m);
}

// A stream that cannot seek (a pipe) is read into memory first, so that the
// reader knows where it ends.
std::FILE* seekable_copy(std::FILE* f, std::string* text) {
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
  // fmemopen refuses an empty buffer; an empty file reads the same.
  return text->empty() ? std::tmpfile() : fmemopen(&(*text)[0], text->size(), "r");
}

}  // namespace

void write_model(std::FILE* f, const machine_model* m) {
  write_header(f, m);
  write_points(f, m->tree->tree->prob);
  write_tree_levels(f, m->tree->tree);
  write_models(f, m);
}

bool write_model_file(const machine_model* m, const char* file_name) {
  output_file out(file_name);
  if (!out.is_open()) return false;
  write_model(out.stream(), m);
  return out.commit();
}

bool read_model_stream(machine_model* m, std::FILE* f, const char* file_name, read_failure* failure) {
  const long long end = stream_end(f);
  if (end < 0) {
    std::string text;
    std::FILE* copy = seekable_copy(f, &text);
    if (copy == nullptr) {  // read like a file that holds nothing
      failure->message = std::string(file_name) + " file: Wrong input format at line: \n";
      failure->on_stdout = false;
      return false;
    }
    const bool loaded = read_model_stream(m, copy, file_name, failure);
    std::fclose(copy);
    return loaded;
  }
  model_reader r{f, file_name, end, {}};
  try {
    read_model(r, m);
  } catch (const model_error& e) {
    *failure = e.failure;
    return false;
  }
  return true;
}

bool read_model_file(machine_model* m, const char* file_name) {
  require_same_file(file_name);
  std::FILE* f = std::fopen(file_name, "r");
  if (!f) return false;
  read_failure failure;
  const bool loaded = read_model_stream(m, f, file_name, &failure);
  std::fclose(f);
  if (!loaded) fail_run(failure);
  return true;
}
