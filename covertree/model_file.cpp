#include "covertree/model_file.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "covertree/node_pool.h"
#include "data/alloc.h"
#include "data/output_file.h"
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
      if (!is_leaf(node)) next.insert(next.end(), node->children, node->children + node->n_children);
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
      for (int j = 0; j < node->point_count; ++j) std::fprintf(f, "%d ", node->ind[j]);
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

// Reading state of one file: the stream, its name and the last line read,
// which the format messages quote.
struct model_reader {
  std::FILE* f;
  const char* name;
  std::string line;

  // Reads one line with its newline into `line`; false at the end of the file.
  bool next_line() {
    line.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF) {
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    return !line.empty();
  }

  [[noreturn]] void format_error() const {
    std::fprintf(stderr, "%s file: Wrong input format at line: %s\n", name, line.c_str());
    std::exit(1);
  }
  [[noreturn]] static void loading_error() {
    std::fputs("Error in loading Cover Tree\n", stdout);
    std::fflush(stdout);
    std::exit(1);
  }
  [[noreturn]] static void element_error(int point) {
    std::fprintf(stderr, "Wrong input format at line %d\n", point + 1);
    std::exit(1);
  }

  template <class T>
  T header_value(const char* format) {
    T value{};
    if (!next_line() || std::sscanf(line.c_str(), format, &value) != 1) format_error();
    return value;
  }
};

struct model_header {
  int PEN = 0, n_points = 0, rt_min_lev = 0, rt_max_lev = 0, n_local_probs = 0, K = 0, KP = 0;
};

void read_header(model_reader& r, cover_tree* ct, model_header* h) {
  const double version = r.header_value<double>("COVER TREE version %lf");
  if (version != model_file_version) {
    std::fprintf(stderr, "%s file: %s (line: %s\n)", r.name, "Wrong cover type version",
                 r.line.c_str());
    std::exit(1);
  }
  h->PEN = r.header_value<int>("PEN %d");
  if (h->PEN > max_relaxation) r.format_error();
  compute_powers(ct, h->PEN);
  h->n_points = r.header_value<int>("n_points %d");
  if (h->n_points < 1) r.format_error();
  h->rt_min_lev = r.header_value<int>("rt_min_lev %d");
  h->rt_max_lev = r.header_value<int>("rt_max_lev %d");
  // The searches read the radius of every level from rt_max_lev down: a span
  // no tree built here can have would read outside the table.
  if (!levels_fit(ct, h->rt_min_lev, h->rt_max_lev)) r.format_error();
  reserve_levels(ct, h->rt_max_lev);
  h->n_local_probs = r.header_value<int>("n_local_probs %d");
  if (h->n_local_probs < 1) r.format_error();

  auto* p = static_cast<svm_settings*>(malloc_or_exit(sizeof(svm_settings), "param"));
  *p = svm_settings{};
  ct->param = p;
  h->K = r.header_value<int>("K %d");
  h->KP = r.header_value<int>("KP %d");
  p->svm_type = r.header_value<int>("svm_type %d");
  p->kernel_type = r.header_value<int>("kernel_type %d");
  if (has_degree(p->kernel_type)) p->degree = r.header_value<int>("degree %d");
  if (has_gamma(p->kernel_type)) p->gamma = r.header_value<double>("gamma %lf");
  if (has_coef0(p->kernel_type)) p->coef0 = r.header_value<double>("coef0 %lf");

  ct->K = h->K;
  ct->KP = h->KP;
  ct->n_local_probs = h->n_local_probs;
  ct->local_models = alloc_array<trained_svm*>(h->n_local_probs, "local_models");
  for (int t = 0; t < h->n_local_probs; ++t) ct->local_models[t] = nullptr;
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

// One point line: label, rank, model index, element count, then the elements
// up to the newline. The vector must end with its own sentinel, -i, so that
// every id read from it indexes the tables.
sparse_feature* read_point(model_reader& r, int i, int n_local_probs, double* y, int* k_rank,
                           int* lpm_ind) {
  int n = 0;
  if (std::fscanf(r.f, "%lf", y) != 1 || std::fscanf(r.f, " %d", k_rank) != 1 ||
      std::fscanf(r.f, " %d", lpm_ind) != 1 || std::fscanf(r.f, " %d", &n) != 1 || n < 1)
    model_reader::loading_error();
  if (*lpm_ind < -1 || *lpm_ind >= n_local_probs) model_reader::element_error(i);

  auto* v = alloc_array<sparse_feature>(n, "pr_prob->x[i]");
  int count = 0;
  for (int c; (c = std::fgetc(r.f)) != EOF && c != '\n';) {
    if (std::isspace(c)) continue;
    std::ungetc(c, r.f);
    if (count == n || std::fscanf(r.f, "%d:%lf", &v[count].index, &v[count].value) != 2)
      model_reader::element_error(i);
    ++count;
  }
  if (count == 0 || v[count - 1].index != -i) model_reader::element_error(i);
  for (int j = 0; j + 1 < count; ++j)
    if (v[j].index <= 0) model_reader::element_error(i);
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

  int capacity = room;
  int centers = 0;
  for (int i = 0; i < h.n_points; ++i) {
    double y;
    int rank, model;
    sparse_feature* v = read_point(r, i, h.n_local_probs, &y, &rank, &model);
    pr->x[i] = v;
    pr->y[i] = y;
    pr->k_rank[i] = rank;
    pr->lpm_ind[i] = model;
    pr->count = i + 1;
    if (all_points) {
      prob->x[i] = v;
      prob->y[i] = y;
      prob->k_rank[i] = rank;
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
    }
    prob->lpm_ind[i] = model;
  }
  prob->count = all_points ? h.n_points : centers;
  return centers;
}

// Restores the stored levels. Each level must hold exactly as many nodes as
// the non-leaf nodes above it have child slots, the first level one node; the
// levels end with the first level of leaves only. A branching tree must span
// exactly the levels rt_max_lev .. rt_min_lev of its header, which the
// searches walk.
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
      int np = 0;
      if (std::fscanf(r.f, "%d ", &np) != 1 || np < 1 || np > n_points) r.format_error();
      ct_node* node = take_pool_node(ct);
      node_reserve_points(node, np);
      for (int j = 0; j < np; ++j) {
        int id = -1;
        if (std::fscanf(r.f, "%d ", &id) != 1) {
          if (np == 1) model_reader::loading_error();
          r.format_error();
        }
        if (id < 0 || id >= n_points) r.format_error();
        node->x[j] = t->prob->x[id];
        node->ind[j] = id;
      }
      int children = 0;
      double parent_dist = 0;
      if (std::fscanf(r.f, "%d %lf\n", &children, &parent_dist) != 2) r.format_error();
      if (children != -1 && (children < 1 || children > n_points)) r.format_error();
      node_reserve_children(node, children);
      node->parent_dist = parent_dist;
      if (!is_leaf(node)) next_slots += children;
      current.push_back(node);
    }

    if (previous.empty()) {
      t->tmp_root = new_node_set_sized(1, "tree->tmp_root", "tree->tmp_root->s");
      node_set_append(t->tmp_root, current[0]);
    }
    size_t next = 0;
    for (ct_node* parent : previous)
      if (!is_leaf(parent))
        for (int c = 0; c < parent->n_children; ++c) parent->children[c] = current[next++];

    if (next_slots > n_points) r.format_error();
    open_slots = next_slots;
    previous.swap(current);
  }
  if (branching && levels_read != span) r.format_error();
}

// A new tree over the centres only; node ids are centre positions.
void build_center_tree(cover_tree* ct) {
  ct_tree* t = ct->tree;
  t->root = new_node_set_sized(1, "tree->root", "tree->root->s");
  t->tmp_root = new_node_set_sized(1, "tree->tmp_root", "tree->tmp_root->s");
  const sample_set* prob = t->prob;
  ct_node* first = new_leaf(ct, prob->x[0], 0);
  node_set* near = new_node_set();
  for (int c = 1; c < prob->count; ++c) node_set_append(near, new_leaf(ct, prob->x[c], c));
  t->rt_min_lev = 50;
  t->rt_max_lev = -250;
  build_from_leaves(ct, first, near);
  free_node_set(near);
  if (!ct->silent) std::printf("allocated nodes %d\n", ct->pool_size);
}

void read_models(model_reader& r, cover_tree* ct) {
  do {
    if (!r.next_line()) r.format_error();
  } while (r.line != "MODELS\n");
  // A section that does not read leaves the stream inside it, so the
  // following sections cannot be trusted either: the whole file fails.
  for (int t = 0; t < ct->n_local_probs; ++t) {
    ct->local_models[t] = svm_load_model2(r.f, ct->pr_prob);
    if (ct->local_models[t] == nullptr) svm_section_read_failed();
  }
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

bool read_model_file(cover_tree* ct, const char* file_name) {
  std::FILE* f = std::fopen(file_name, "r");
  if (!f) return false;
  model_reader r{f, file_name, {}};

  model_header h;
  read_header(r, ct, &h);

  auto* t = static_cast<ct_tree*>(malloc_or_exit(sizeof(ct_tree), "tree"));
  *t = ct_tree{nullptr, nullptr, nullptr, ct->param, h.rt_min_lev, h.rt_max_lev};
  ct->tree = t;

  const int centers = read_points(r, ct, h);
  if (!ct->silent) std::printf("N_LOCAL_PROBS %d, NC %d\n", h.n_local_probs, centers);

  if (ct->retrieval_mode == 0) {
    read_stored_tree(r, ct);
  } else {
    if (centers == 0) model_reader::loading_error();
    if (centers < h.n_local_probs) {
      sample_set* prob = t->prob;
      prob->x = realloc_array(prob->x, centers, "prob->x");
      prob->y = realloc_array(prob->y, centers, "prob->y");
      prob->k_rank = realloc_array(prob->k_rank, centers, "tree->prob->k_rank");
    }
    build_center_tree(ct);
  }
  read_models(r, ct);
  std::fclose(f);
  size_query_buffers(ct, t->prob->count);
  return true;
}
