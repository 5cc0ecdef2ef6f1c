// Kelmo's memory on low-dimensional data: the whole process's peak (1 and 3
// threads) against a scikit-learn ball tree's on the same files with the same
// predictions, and the breakdown of what a run holds, as this build lays it
// out and as the earlier layout did (the same tree, measured here: a second
// pool while the nodes moved into search order, rooms of 10 children, the
// training arrays copied, the leaves copied for a rebuild, a distance cache
// of the whole tree per search state, the leaf scan's rows built before its
// probe, the point ranks Kelmo never reads).
//
// Usage: kelmo_memory_bench [train [test [dims]]]  (default 1000000 100000 3)
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_problem.h"
#include "covertree/cover_tree.h"
#include "covertree/node_pool.h"
#include "covertree/queries.h"
#include "covertree/tree_search.h"
#include "data/reader.h"
#include "data/svm_settings.h"

namespace {

// Megabytes here are decimal. Child peaks come in units of 1024 bytes, so they are multiplied by
// 1024 before the division: 1000 units print as 1.0 MB (1.024).
constexpr double MB = 1e6;

// n uniform points in [-1, 1]^dims, five decimals, labelled by a smooth
// boundary.
void write_uniform(const std::string& path, int n, int dims, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::vector<double> x(dims);
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int d = 0; d < dims; ++d) {
      // Rounding to the precision printed below makes the label follow from the value the file
      // holds, not from digits lost in writing.
      x[d] = std::round(u(gen) * 1e5) / 1e5;
      // Signs alternate by dimension: for (0.5, 0, 0) the sum is sin(1.5), about 1.0, so the label
      // is +1. A sum of exactly 0 gets -1.
      s += std::sin(3 * x[d]) * (d % 2 ? -1 : 1);
    }
    std::fprintf(f, "%+d", s > 0 ? 1 : -1);
    for (int d = 0; d < dims; ++d) std::fprintf(f, " %d:%.5f", d + 1, x[d]);
    std::fputc('\n', f);
  }
  std::fclose(f);
}

// Takes the training file, test file, output file and dimension count, in that order. Passing
// n_features gives both matrices the same width, which fit and predict need to agree on.
const char* kBallTree = R"(import sys
import numpy as np
from sklearn.datasets import load_svmlight_file
from sklearn.neighbors import KNeighborsClassifier
d = int(sys.argv[4])
Xtr, ytr = load_svmlight_file(sys.argv[1], n_features=d)
Xte, yte = load_svmlight_file(sys.argv[2], n_features=d)
Xtr = Xtr.toarray()  # the sparse matrices go: the ball tree at its leanest
Xte = Xte.toarray()
clf = KNeighborsClassifier(n_neighbors=1, algorithm='ball_tree', n_jobs=1)
clf.fit(Xtr, ytr)
np.savetxt(sys.argv[3], clf.predict(Xte), fmt='%g')
)";

// One row of a table. Sizes are doubles, so products over millions of nodes neither overflow nor
// need casts.
struct item {
  const char* what;
  double before;  // bytes in the earlier layout
  double after;   // bytes now
};

void print_items(const char* title, const std::vector<item>& items) {
  std::printf("\n%s\n%-58s %10s %10s\n", title, "", "before MB", "now MB");
  double b = 0, a = 0;
  for (const item& i : items) {
    std::printf("  %-56s %10.1f %10.1f\n", i.what, i.before / MB, i.after / MB);
    b += i.before;
    a += i.after;
  }
  std::printf("  %-56s %10.1f %10.1f\n", "sum", b / MB, a / MB);
}

// The heap block glibc gives a request of `bytes`: 8 bytes of header,
// rounded up to 16, at least 32.
double chunk(double bytes) {
  // For example, 24 bytes of pointers plus the header give 32, while 80 bytes give 88 and round up
  // to 96.
  const double c = std::ceil((bytes + 8) / 16) * 16;
  return c < 32 ? 32 : c;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int m = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int dims = argc > 3 ? std::atoi(argv[3]) : 3;
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char dir_template[] = "/tmp/kelmo_memory_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string train = dir + "/train", test = dir + "/test";
  // Different seeds keep the test points from repeating the start of the training points.
  write_uniform(train, n, dims, 1);
  write_uniform(test, m, dims, 2);
  std::printf("Kelmo -K 1 (defaults): %d training points, %d test points, %d uniform dimensions\n", n, m, dims);
  std::printf("(peaks are whole processes' maximum resident memory; the machine may be shared)\n\n");

  // The processes.
  const std::string kelmo = bench::bin_dir() + "Kelmo";
  long kelmo_peak[2] = {0, 0};
  const int threads[2] = {1, 3};
  for (int t = 0; t < 2; ++t) {
    // The child inherits the environment through fork and execv, so the thread count has to be set
    // before the run.
    setenv("LKM_THREADS", std::to_string(threads[t]).c_str(), 1);
    // Each thread count writes its own prediction file, so that the two can be compared after the
    // loop.
    const bench::run_stats r = bench::run(kelmo, {train, test, dir + "/kelmo" + std::to_string(t)});
    kelmo_peak[t] = r.peak_kb;
    std::printf("Kelmo, %d thread(s): %7.1f MB peak, %6.2f s, status %d\n", threads[t], r.peak_kb * 1024 / MB,
                r.seconds, r.status);
  }
  // Cleared so that neither the Python child nor the tree built in this process sees the last
  // thread count.
  unsetenv("LKM_THREADS");
  if (bench::file_text(dir + "/kelmo0") != bench::file_text(dir + "/kelmo1"))
    std::printf("  the two thread counts' predictions DIFFER\n");
  const std::string script = dir + "/ball_tree.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(script) << kBallTree;
  const bench::run_stats ball = bench::run("/usr/bin/python3", {script, train, test, dir + "/ball", std::to_string(dims)});
  // A missing interpreter gives 127 from the failed execv, and a Python error such as a failed
  // import also exits non-zero; both take the else branch.
  if (ball.status == 0) {
    std::ifstream a(dir + "/kelmo0"), b(dir + "/ball");
    int differ = 0, count = 0;
    // Labels are compared as numbers, not text. The loop ends with the shorter file, so count is
    // the number of pairs really compared.
    for (double u, v; a >> u && b >> v; ++count) differ += u != v;
    std::printf("ball tree (scikit-learn, n_jobs=1): %7.1f MB peak, %6.2f s; predictions differing from Kelmo's: %d of %d\n",
                ball.peak_kb * 1024 / MB, ball.seconds, differ, count);
    std::printf("Kelmo / ball tree: %.2f (1 thread), %.2f (3 threads)\n",
                static_cast<double>(kelmo_peak[0]) / ball.peak_kb, static_cast<double>(kelmo_peak[1]) / ball.peak_kb);
  } else {
    std::printf("ball tree: not run (/usr/bin/python3 with scikit-learn needed), status %d\n", ball.status);
  }

  // The structures, built here as Kelmo builds them.
  svm_settings settings;
  settings.kernel_type = RBF;
  sample_set train_set, test_set;
  read_dataset(train.c_str(), &train_set);
  read_dataset(test.c_str(), &test_set);
  // Counts stored elements, the sentinel included: a row with 3 features counts 4, which is 64
  // bytes at 16 bytes an element.
  auto elements = [](const sample_set& s) {
    double e = 0;
    for (int i = 0; i < s.count; ++i) e += static_cast<double>(sentinel_of(s.x[i]) - s.x[i] + 1);
    return e;
  };
  const double train_vectors = 16 * elements(train_set), test_vectors = 16 * elements(test_set);
  cover_tree ct(&settings, 0, true);
  add_points_for_queries(&ct, &train_set);
  const int used = ct.pool_used, pool = ct.pool_size;
  double children_exact = 0, children_heap = 0, children_room3 = 0, children_room10 = 0, refs = 0;
  std::set<const sparse_feature*> firsts;
  for (int i = 0; i < used; ++i) {
    const ct_node* node = ct.nodes[i];
    // The set holds addresses, so nodes that share a first vector count once, while equal points
    // stored in separate vectors count separately. Its size gives the number of dense rows below.
    firsts.insert(node->x()[0]);
    // Added before the skip below, so a node with a single child still counts its 16 bytes here
    // though it adds nothing to the children arrays.
    if (!is_leaf(node)) refs += 16.0 * node->n_children;
    const int c = node->n_children;
    if (c <= 1) continue;
    children_exact += 8.0 * c;
    children_heap += chunk(8.0 * c);
    // Rooms grow 3, 6, then by tens: 7 children take 10 and 11 take 20. A node with 4 children
    // needs 32 bytes exactly (a 48-byte block), but takes a 64-byte block with room for 6 and a
    // 96-byte block with room for 10.
    const int room3 = c <= 3 ? 3 : c <= 6 ? 6 : (c + 9) / 10 * 10;
    children_room3 += chunk(8.0 * room3);
    children_room10 += chunk(8.0 * ((c + 9) / 10 * 10));
  }
  const double rows = ct.dense_width > 0 ? 8.0 * (ct.dense_width + 1) * firsts.size() : 0;
  const double dense_cache = 16.0 * used;
  // A loop's search state now: the per-query table the test queries grow.
  tree_search per_query(ct, cache_mode::per_query);
  // All test queries go through one search state, so slot_bits read afterwards reflects the whole
  // set and not a single query.
  for (int i = 0; i < test_set.count; ++i) {
    prepare_query(ct, per_query, test_set.x[i]);
    nearest_node(ct, per_query, test_set.x[i]);
  }
  // The slot count is a power of two: slot_bits of 10 would mean 1024 slots and 24,576 bytes.
  const double query_table = 24.0 * (1 << per_query.slot_bits);
  // With 3 dimensions this is 8 * 4 + 12 = 44 bytes a point, or 44 MB for a million points.
  const double leaf_scan_rows = (8.0 * (dims + 1) + 12) * n;
  // With 3 dimensions this is 48 bytes a point; the table below adds 12 more a point to it.
  const double builder_table = 8.0 * (2 + dims + 1) * n;
  std::printf("\nthe tree: %d nodes in use of a pool of %d (%.2f a point), %.0f refs, dense rows of %d values; "
              "a loop's per-query table after %d queries: %d slots\n",
              used, pool, static_cast<double>(used) / n, refs / 16, ct.dense_width, test_set.count,
              1 << per_query.slot_bits);

  // Both columns are computed from the one tree built above, with its measured pool and child
  // counts; only the assumed layout differs. A 0 means that layout does not hold the item in this
  // phase.
  print_items("While the tree is built (the peak of the run):",
              {{"training and test vectors (16 B an element)", train_vectors + test_vectors, train_vectors + test_vectors},
               {"training and test label and vector arrays", 16.0 * (n + m), 16.0 * (n + m)},
               {"point table: copies of the labels and vector pointers", 16.0 * n, 0},
               {"point table: k_rank, lpm_ind", 8.0 * n, 0},
               {"node pool (64 B a node)", 64.0 * pool, 64.0 * pool},
               {"pool table (8 B a node)", 8.0 * pool, 0},
               {"children arrays (heap blocks; rooms of 10 / of 3, 6, 10)", children_room10, children_room3},
               {"the set of leaves (8 B a point; given back when the build has rows)", 8.0 * n,
                ct.dense_width > 0 ? 0.0 : 8.0 * n},
               {"builder: rows and caches, leaves by place, members", builder_table + 12.0 * n, builder_table + 12.0 * n},
               {"builder: the leaves copied for a rebuild", 16.0 * n, 0}});
  // These rows leave out the vectors, the first pool and the children arrays, so the sum is not
  // the phase's total and does not compare directly with the other two tables. Tables are sized by
  // the pool's capacity, not by the nodes in use.
  print_items("While the nodes move into search order (the earlier peak):",
              {{"second pool", 64.0 * pool, 0},
               {"move tables (by id)", 9.0 * pool, 4.0 * pool},
               {"search order table, taken flags", 9.0 * pool, 9.0 * pool},
               {"the set of leaves", 8.0 * n, 0}});
  // The search state of a loop is entered once, as for one thread; each further thread would add
  // that row again.
  print_items("While the queries run (3-D: the tree's search answers them):",
              {{"vectors, test arrays, point table labels and pointers", train_vectors + test_vectors + 16.0 * m + 32.0 * n,
                train_vectors + test_vectors + 16.0 * m + 16.0 * n},
               {"point table: k_rank, lpm_ind", 8.0 * n, 0},
               {"node pool", 64.0 * pool, 64.0 * pool},
               {"pool table", 8.0 * pool, 8.0 * pool},
               {"children arrays (exact, heap blocks)", children_heap, children_heap},
               {"refs (16 B a child)", refs, refs},
               {"dense rows", rows, rows},
               {"classifier's own search state (dense cache / released)", dense_cache, 0},
               {"a loop's search state, per thread (dense / per query)", dense_cache, query_table},
               {"leaf scan's rows, built before its probe said no", leaf_scan_rows, 0}});
  // Pointers alone, without block headers and rounding; the gap to the heap-block row above is the
  // allocator's overhead.
  std::printf("\n(exact children arrays: %.1f MB of pointers)\n", children_exact / MB);
  free_dataset(&train_set);
  free_dataset(&test_set);
  // Inputs, predictions and the script all lie in this one directory, so a single recursive delete
  // removes them.
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
