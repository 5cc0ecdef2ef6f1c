#include "covertree/model_file.h"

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
#include "data/alloc.h"
#include "data/kernel.h"
#include "data/output_file.h"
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

void write_header(std::FILE* f, const cover_tree* ct) {
  const ct_tree* t = ct->tree;
  const svm_settings& p = *ct->param;
  std::fprintf(f, "COVER TREE version %g\n", model_file_version);
  std::fprintf(f, "PEN %d\n", ct->PEN);
  std::fprintf(f, "n_points %d\n", t->prob->count);
  std::fprintf(f, "rt_min_lev %d\n", t->rt_min_lev);
  std::fprintf(f, "rt_max_lev %d\n", t->rt_max_lev);
  std::fprintf(f, "n_local_probs %d\n", ct->n_local_probs);
  std::fprintf(f, "K %d\n", ct->K);
  std::fprintf(f, "KP %d\n", ct->KP);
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

// The levels breadth first from the search start: each level lists the
// children of the non-leaf nodes above it, so a leaf is listed once, where it
// was placed. The walk ends at the first level of leaves only, which is
// rt_min_lev; a tree without branching (rt_max_lev below rt_min_lev) is
// walked the same way from its search start.
std::vector<std::vector<const ct_node*>> tree_levels(const ct_tree* t) {
  std::vector<std::vector<const ct_node*>> levels;
  std::vector<const ct_node*> current{t->tmp_root->s[0]};
  while (!current.empty()) {
    std::vector<const ct_node*> next;
    for (const ct_node* node : current)
      if (!is_leaf(node)) next.insert(next.end(), node->children(), node->children() + node->n_children);
    levels.push_back(std::move(current));
    current = std::move(next);
  }
  return levels;
}

void write_levels(std::FILE* f, const ct_tree* t) {
  const auto levels = tree_levels(t);
  const int lowest = t->rt_min_lev;
  const int count = static_cast<int>(levels.size());
  for (int l = 0; l < count; ++l) {
    std::fprintf(f, "\n LEVEL %d - %d\n", lowest + count - 1 - l, static_cast<int>(levels[l].size()));
    for (const ct_node* node : levels[l]) {
      std::fprintf(f, "%d ", node->point_count);
      for (int j = 0; j < node->point_count; ++j) std::fprintf(f, "%d ", node->ind()[j]);
      if (is_leaf(node))
        std::fputs("-1 ", f);
      else
        std::fprintf(f, "%d ", node->n_children);
      std::fprintf(f, "%.8g\n", node->parent_dist);
    }
    std::fputc('\n', f);
  }
}

void write_models(std::FILE* f, const cover_tree* ct) {
  std::fputs("MODELS\n", f);
  for (int t = 0; t < ct->n_local_probs; ++t) {
    if (t > 0) std::fputc('\n', f);
    write_svm_section(f, ct->local_models[t]);
  }
}

// ---------------------------------------------------------------- reading

// Failures inside the reader, caught at its boundary.
struct model_error {
  read_failure failure;
};

// The fewest bytes a point line and a stored level can take, to check the
// counts of the header against what the rest of the file can hold: four
// numbers, the sentinel "d:d" and a newline; a LEVEL line and one node line;
// the keys every SVM section has.
constexpr long long min_point_bytes = 8;
constexpr long long min_level_bytes = 16;
constexpr long long min_section_bytes = 48;  // svm_type, kernel_type, nr_class, total_sv, rho, SV

// Reading state of one file: the stream, its name, where it ends and the
// last line read, which the format messages quote.
struct model_reader {
  std::FILE* f;
  const char* name;
  long long end;
  std::string line;

  // Reads one line with its newline into `line`; false at the end of the file.
  bool next_line() {
    line.clear();
    int c;
    while ((c = std::getc(f)) != EOF) {
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    return !line.empty();
  }

  long long bytes_left() const {
    const long at = std::ftell(f);
    return at < 0 ? end : end - at;
  }

  [[noreturn]] void format_error() const {
    throw model_error{{std::string(name) + " file: Wrong input format at line: " + line + "\n", false, ""}};
  }
  [[noreturn]] static void loading_error() { throw model_error{{"Error in loading Cover Tree\n", true, ""}}; }
  [[noreturn]] static void element_error(int point) {
    throw model_error{{"Wrong input format at line " + std::to_string(point + 1) + "\n", false, ""}};
  }

  // The rest of a header line after `key`: the text of its value.
  const char* header_value(const char* key) {
    const std::size_t n = std::strlen(key);
    if (!next_line() || line.compare(0, n, key) != 0) format_error();
    return line.c_str() + n;
  }
  // A value must fill the rest of its line, but for white space.
  void check_rest(const char* rest) const {
    while (*rest != '\0' && std::isspace(static_cast<unsigned char>(*rest))) ++rest;
    if (*rest != '\0') format_error();
  }
  // "key value" with an integer value in [low, high].
  int header_int(const char* key, long long low, long long high) {
    const char* text = header_value(key);
    char* rest;
    errno = 0;
    const long long value = std::strtoll(text, &rest, 10);
    if (rest == text || errno == ERANGE || value < low || value > high) format_error();
    check_rest(rest);
    return static_cast<int>(value);
  }
  // "key value" with a finite value.
  double header_double(const char* key) {
    const char* text = header_value(key);
    char* rest;
    const double value = std::strtod(text, &rest);
    if (rest == text || !std::isfinite(value)) format_error();
    check_rest(rest);
    return value;
  }

  // One integer of a point or node line; false when none can be read.
  bool number(long long* value) { return std::fscanf(f, " %lld", value) == 1; }
};

struct model_header {
  int PEN = 0, n_points = 0, rt_min_lev = 0, rt_max_lev = 0, n_local_probs = 0, K = 0, KP = 0;
};

// Every field must be one that the writer can have written: counts the rest
// of the file can hold, a relaxation a tree can be built with, the svm types
// that the sections name, a kernel with a tree distance and finite kernel
// parameters.
void read_header(model_reader& r, cover_tree* ct, model_header* h) {
  double version = 0;
  if (!r.next_line() || std::sscanf(r.line.c_str(), "COVER TREE version %lf", &version) != 1) r.format_error();
  if (version != model_file_version)
    throw model_error{{std::string(r.name) + " file: Wrong cover type version (line: " + r.line + "\n)", false, ""}};
  h->PEN = r.header_int("PEN", 0, max_relaxation);
  compute_powers(ct, h->PEN);
  h->n_points = r.header_int("n_points", 1, INT_MAX);
  if (h->n_points > r.bytes_left() / min_point_bytes) r.format_error();
  h->rt_min_lev = r.header_int("rt_min_lev", INT_MIN, INT_MAX);
  h->rt_max_lev = r.header_int("rt_max_lev", INT_MIN, INT_MAX);
  // The searches read the radius of every level from rt_max_lev down: a span
  // no tree built here can have would read outside the table, and a span the
  // file cannot store would ask for a table it has no use for.
  if (!levels_fit(ct, h->rt_min_lev, h->rt_max_lev)) r.format_error();
  const long long span = static_cast<long long>(h->rt_max_lev) - h->rt_min_lev + 1;
  if (span > r.bytes_left() / min_level_bytes) r.format_error();
  reserve_levels(ct, h->rt_max_lev);
  // A high relaxation gives a point several problems: only the sections
  // bound their number.
  h->n_local_probs = r.header_int("n_local_probs", 1, INT_MAX);
  if (h->n_local_probs > r.bytes_left() / min_section_bytes) r.format_error();

  auto* p = static_cast<svm_settings*>(malloc_or_exit(sizeof(svm_settings), "param"));
  *p = svm_settings{};
  ct->param = p;
  h->K = r.header_int("K", 1, h->n_points);
  h->KP = r.header_int("KP", 1, INT_MAX);
  p->svm_type = r.header_int("svm_type", C_SVC, NU_SVR);
  p->kernel_type = r.header_int("kernel_type", LINEAR, RBF);
  if (has_degree(p->kernel_type)) p->degree = r.header_int("degree", INT_MIN, INT_MAX);
  if (has_gamma(p->kernel_type)) p->gamma = r.header_double("gamma");
  if (has_coef0(p->kernel_type)) p->coef0 = r.header_double("coef0");

  ct->K = h->K;
  ct->KP = h->KP;
  ct->local_models = alloc_array<trained_svm*>(h->n_local_probs, "local_models");
  for (int t = 0; t < h->n_local_probs; ++t) ct->local_models[t] = nullptr;
  ct->n_local_probs = h->n_local_probs;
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
int read_points(model_reader& r, cover_tree* ct, const model_header& h) {
  const bool all_points = ct->retrieval_mode == 0;
  const int room = all_points ? h.n_points : h.n_local_probs;
  sample_set* prob = new_point_table(room, h.n_points, "prob->x", "prob->y", "tree->prob->k_rank",
                                     "tree->prob->lpm_ind", "tree->prob");
  ct->tree->prob = prob;
  sample_set* pr = new_point_table(h.n_points, h.n_points, "pr_prob->x", "pr_prob->y",
                                   "pr_prob->y", "pr_prob->lpm_ind", "pr_prob");
  ct->pr_prob = pr;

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

// Restores the stored levels. Each level must hold exactly as many nodes as
// the non-leaf nodes above it have child slots, the first level one node; the
// levels end with the first level of leaves only. A branching tree must span
// exactly the levels rt_max_lev .. rt_min_lev of its header, which the
// searches walk. No level has more nodes than there are points, so the child
// slots of a level are refused as soon as they pass that count.
void read_stored_tree(model_reader& r, cover_tree* ct) {
  ct_tree* t = ct->tree;
  const int n_points = t->prob->count;
  const bool branching = t->rt_max_lev >= t->rt_min_lev;
  const long long span = static_cast<long long>(t->rt_max_lev) - t->rt_min_lev + 1;
  long long levels_read = 0;
  std::vector<ct_node*> previous, current;
  long long open_slots = 1;
  while (open_slots > 0) {
    int level = 0, m = 0;
    do {
      if (!r.next_line()) r.format_error();
    } while (std::sscanf(r.line.c_str(), " LEVEL %d - %d", &level, &m) != 2);
    if (m != open_slots) r.format_error();
    if (branching && ++levels_read > span) r.format_error();

    current.clear();
    long long next_slots = 0;
    for (int k = 0; k < m; ++k) {
      long long np = 0;
      if (!r.number(&np) || np < 1 || np > n_points) r.format_error();
      ct_node* node = take_pool_node(ct);
      current.push_back(node);
      node_reserve_points(node, static_cast<int>(np));
      for (int j = 0; j < np; ++j) {
        long long id = -1;
        if (!r.number(&id)) {
          if (np == 1) model_reader::loading_error();
          r.format_error();
        }
        if (id < 0 || id >= n_points) r.format_error();
        node->x()[j] = t->prob->x[id];
        node->ind()[j] = static_cast<int>(id);
      }
      long long children = 0;
      double parent_dist = 0;
      if (!r.number(&children) || std::fscanf(r.f, "%lf\n", &parent_dist) != 1) r.format_error();
      if (children != -1 && (children < 1 || children > n_points - next_slots)) r.format_error();
      if (!std::isfinite(parent_dist)) r.format_error();
      node_reserve_children(node, static_cast<int>(children));
      node->parent_dist = parent_dist;
      if (!is_leaf(node)) next_slots += children;
    }

    if (previous.empty()) {
      t->tmp_root = new_node_set_sized(1, "tree->tmp_root", "tree->tmp_root->s");
      node_set_append(t->tmp_root, current[0]);
    }
    size_t next = 0;
    for (ct_node* parent : previous)
      if (!is_leaf(parent))
        for (int c = 0; c < parent->n_children; ++c) parent->children()[c] = current[next++];

    open_slots = next_slots;
    previous.swap(current);
  }
  if (branching && levels_read != span) r.format_error();
}

// Levels of a factor 8 in distance: how much higher than the stored tree's
// search start a tree over some of its points can need to start (another
// first point, at most twice as far from the rest, and a split that can
// come a doubling below the distance), with some room to spare.
double level_margin(const cover_tree* ct) { return 3 * std::ceil(std::log(2.0) / std::log(ct->BASE)) + 64; }

// The nodes a tree over `centers` of the file's points may take. The file
// lists every node of the tree over all its points, one line of at least 8
// bytes each, and a tree over some of them needs no more, but for its top.
int center_tree_budget(const cover_tree* ct, long long file_bytes, int centers) {
  const double budget = file_bytes / 4.0 + centers * level_margin(ct) + 1024;
  return budget < INT32_MAX ? static_cast<int>(budget) : INT32_MAX;
}

// A new tree over the centres only; node ids are centre positions. Centres
// that the header's levels cannot describe (farther apart than the stored
// tree reaches, or closer than it descends, under a high relaxation) would
// build millions of levels from a few bytes: they fail the read, quoting the
// header line they contradict.
void build_center_tree(model_reader& r, cover_tree* ct, const model_header& h) {
  ct_tree* t = ct->tree;
  const sample_set* prob = t->prob;
  double farthest = 0;
  for (int c = 1; c < prob->count; ++c)
    farthest = std::max(farthest, tree_distance(prob->x[0], prob->x[c], *ct->param));
  if (farthest > 0 && std::isfinite(farthest) &&
      std::log(farthest) / std::log(ct->BASE) > std::max(50, h.rt_max_lev) + level_margin(ct)) {
    r.line = "rt_max_lev " + std::to_string(h.rt_max_lev) + "\n";
    r.format_error();
  }

  t->root = new_node_set_sized(1, "tree->root", "tree->root->s");
  t->tmp_root = new_node_set_sized(1, "tree->tmp_root", "tree->tmp_root->s");
  ct_node* first = new_leaf(ct, prob->x[0], 0);
  node_set* near = new_node_set();
  for (int c = 1; c < prob->count; ++c) node_set_append(near, new_leaf(ct, prob->x[c], c));
  t->rt_min_lev = 50;
  t->rt_max_lev = -250;
  ct->node_budget = center_tree_budget(ct, r.end, prob->count);
  read_failure failure;
  const bool built = build_from_leaves(ct, first, near, &failure) != nullptr;
  free_node_set(near);
  ct->node_budget = INT32_MAX;
  if (!built) throw model_error{failure};
  if (ct->budget_exceeded) {
    r.line = "rt_min_lev " + std::to_string(h.rt_min_lev) + "\n";
    r.format_error();
  }
  if (!ct->silent) std::printf("allocated nodes %d\n", ct->pool_size);
}

void read_models(model_reader& r, cover_tree* ct) {
  do {
    if (!r.next_line()) r.format_error();
  } while (r.line != "MODELS\n");
  // A section that does not read leaves the stream inside it, so the
  // following sections cannot be trusted either: the whole file fails.
  for (int t = 0; t < ct->n_local_probs; ++t) {
    read_failure failure;
    ct->local_models[t] = read_svm_section(r.f, ct->pr_prob, r.end, &failure);
    if (ct->local_models[t] == nullptr) throw model_error{failure};
  }
}

void read_model(model_reader& r, cover_tree* ct) {
  model_header h;
  read_header(r, ct, &h);

  auto* t = static_cast<ct_tree*>(malloc_or_exit(sizeof(ct_tree), "tree"));
  *t = ct_tree{nullptr, nullptr, nullptr, ct->param, h.rt_min_lev, h.rt_max_lev};
  ct->tree = t;

  const int centers = read_points(r, ct, h);
  if (!ct->silent) std::printf("N_LOCAL_PROBS %d, NC %d\n", h.n_local_probs, centers);

  if (ct->retrieval_mode == 0) {
    read_stored_tree(r, ct);
    index_children(ct, false);  // its nodes were made level by level
  } else {
    if (centers == 0) model_reader::loading_error();
    if (centers < h.n_local_probs) {
      sample_set* prob = t->prob;
      prob->x = realloc_array(prob->x, centers, "prob->x");
      prob->y = realloc_array(prob->y, centers, "prob->y");
      prob->k_rank = realloc_array(prob->k_rank, centers, "tree->prob->k_rank");
    }
    build_center_tree(r, ct, h);
  }
  read_models(r, ct);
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

void write_model(std::FILE* f, const cover_tree* ct) {
  write_header(f, ct);
  write_points(f, ct->tree->prob);
  write_levels(f, ct->tree);
  write_models(f, ct);
}

bool write_model_file(const cover_tree* ct, const char* file_name) {
  output_file out(file_name);
  if (!out.is_open()) return false;
  write_model(out.stream(), ct);
  return out.commit();
}

bool read_model_stream(cover_tree* ct, std::FILE* f, const char* file_name, read_failure* failure) {
  const long long end = stream_end(f);
  if (end < 0) {
    std::string text;
    std::FILE* copy = seekable_copy(f, &text);
    if (copy == nullptr) {  // read like a file that holds nothing
      failure->message = std::string(file_name) + " file: Wrong input format at line: \n";
      failure->on_stdout = false;
      return false;
    }
    const bool loaded = read_model_stream(ct, copy, file_name, failure);
    std::fclose(copy);
    return loaded;
  }
  model_reader r{f, file_name, end, {}};
  try {
    read_model(r, ct);
  } catch (const model_error& e) {
    *failure = e.failure;
    return false;
  }
  return true;
}

bool read_model_file(cover_tree* ct, const char* file_name) {
  std::FILE* f = std::fopen(file_name, "r");
  if (!f) return false;
  read_failure failure;
  const bool loaded = read_model_stream(ct, f, file_name, &failure);
  std::fclose(f);
  if (!loaded) fail_run(failure);
  return true;
}
