// A kernel table serves the very values a Kernel computes: matrices and
// whole cross-validations over subsets of the table's set are bit for bit
// those without it, while no kernel value is computed again; a Kernel whose
// vectors or parameters the table does not hold computes its own.
#include "svm/kernel_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "data/print.h"
#include "data/random.h"
#include "svm/engine_counters.h"
#include "svm/q_matrix.h"
#include "svm/training.h"
#include "tests/svm/svm_fixtures.h"

namespace {

enum matrix_kind { SVC, ONE_CLASS_KIND, SVR };

// The labels in `y` matter for SVC only; the other two kinds are built without them.
std::unique_ptr<QMatrix> make_matrix(matrix_kind kind, const sample_set& set, const svm_settings& s,
                                     const std::vector<signed char>& y) {
  switch (kind) {
    case SVC: return std::make_unique<SVC_Q>(set, s, y.data());
    case ONE_CLASS_KIND: return std::make_unique<ONE_CLASS_Q>(set, s);
    default: return std::make_unique<SVR_Q>(set, s);
  }
}

// Points 70 .. 11 of `all`, every third left out: a subset in another order.
struct subset {
  std::vector<sparse_feature*> x;
  std::vector<double> y;
  sample_set set;
  // Of the 60 indices 70 down to 11, the 20 multiples of 3 are skipped, which leaves 40 points
  // starting 70, 68, 67. Only pointers are copied, so the subset shares its feature vectors with
  // `all`, which must outlive it.
  explicit subset(const sample_set* all) {
    for (int i = 70; i > 10; --i)
      if (i % 3 != 0) {
        x.push_back(all->x[i]);
        y.push_back(all->y[i]);
      }
    // `set` points into the two vectors, so it is filled only once they have stopped growing: a
    // push_back could move their storage.
    set.count = static_cast<int>(x.size());
    set.x = x.data();
    set.y = y.data();
  }
};

TEST(KernelTable, MatricesOverASubsetSeeTheComputedValuesAndComputeNone) {
  owned_set points;
  make_two_class(points, 80, 3, 9);
  const subset part(points.set());
  const int l = part.set.count;
  std::vector<signed char> y(l);
  for (int i = 0; i < l; ++i) y[i] = part.y[i] > 0 ? 1 : -1;

  for (int kernel : {LINEAR, POLY, RBF, SIGMOID})
    for (matrix_kind kind : {SVC, ONE_CLASS_KIND, SVR}) {
      const svm_settings s = kernel_settings(kernel);
      // `plain` is built before the scope opens and `served` inside it. The last check of the loop
      // shows that `plain` goes on computing its own values while the scope is open.
      const std::unique_ptr<QMatrix> plain = make_matrix(kind, part.set, s, y);
      const kernel_table table(points.set()->x, points.size(), s);
      const kernel_table_scope scope(&table);
      const uint64_t before = svm_counters.kernel_evaluations;
      const std::unique_ptr<QMatrix> served = make_matrix(kind, part.set, s, y);
      // SVR has two variables per point, so the 40 points give 80 columns, and indices and lengths
      // range over those.
      const int n = kind == SVR ? 2 * l : l;
      ASSERT_EQ(std::memcmp(served->get_diagonal(), plain->get_diagonal(), sizeof(float) * n), 0);
      std::mt19937 gen(3);
      for (int op = 0; op < 400; ++op) {
        // Every third step swaps the same two variables in both matrices, so the columns compared
        // afterwards are also read in permuted order, often as prefixes.
        if (op % 3 == 0) {
          const int i = gen() % n, j = gen() % n;
          served->swap_variables(i, j);
          plain->swap_variables(i, j);
          continue;
        }
        const int i = gen() % n, len = 1 + gen() % n;
        // The plain column comes first because it may raise the shared counter; `at` is read after
        // it, so a change can only come from `served`.
        const float* want = plain->get_column(i, len);
        const uint64_t at = svm_counters.kernel_evaluations;
        const float* got = served->get_column(i, len);
        EXPECT_EQ(svm_counters.kernel_evaluations, at) << "served values are not computed";
        ASSERT_EQ(std::memcmp(got, want, sizeof(float) * len), 0)
            << kernel_name(kernel) << " kind " << kind << " op " << op;
      }
      EXPECT_GT(svm_counters.kernel_evaluations, before) << "the plain matrix computed its own";
    }
}

TEST(KernelTable, KernelsTheTableDoesNotHoldComputeTheirOwn) {
  owned_set points;
  make_two_class(points, 40, 2, 4);
  const svm_settings rbf = kernel_settings(RBF);
  const kernel_table table(points.set()->x, 30, rbf);  // the last ten points are not in it
  // The copies share the arrays of `points` and differ in count alone: `first` ends at the last
  // tabled vector, while `beyond` adds index 30, one vector the table lacks.
  sample_set first = *points.set(), beyond = *points.set();
  first.count = 30;
  beyond.count = 31;
  svm_settings other_gamma = rbf, precomputed = rbf, linear = rbf;
  other_gamma.gamma = 0.25;
  precomputed.kernel_type = PRECOMPUTED;
  linear.kernel_type = LINEAR;
  struct serve_case {
    const sample_set* set;
    const svm_settings* settings;
    bool served;
  };
  // One missing vector, another gamma or another kernel type is each enough to make the matrix
  // compute for itself.
  const serve_case cases[] = {
      {&first, &rbf, true},
      {&beyond, &rbf, false},
      {&first, &other_gamma, false},
      {&first, &linear, false},
  };
  const kernel_table_scope scope(&table);
  for (const serve_case& c : cases) {
    // Read before the matrix is built, so evaluations made during construction count as well as
    // those of the column.
    const uint64_t before = svm_counters.kernel_evaluations;
    ONE_CLASS_Q q(*c.set, *c.settings);
    q.get_column(0, c.set->count);
    EXPECT_EQ(svm_counters.kernel_evaluations == before, c.served) << c.set->count << " " << c.settings->gamma;
  }
  // The precomputed kernel depends on the order of its vectors: never tabled.
  const kernel_table none(points.set()->x, 30, precomputed);
  // A table made for the precomputed kernel refuses even its own settings and finds no position
  // for a vector it was given.
  EXPECT_FALSE(none.serves(precomputed));
  EXPECT_EQ(none.position(points.set()->x[0]), -1);
  // Scopes nest and restore.
  {
    // A null scope hides the outer table until the block ends, then the outer one is active again.
    const kernel_table_scope inner(nullptr);
    EXPECT_EQ(active_kernel_table(), nullptr);
  }
  EXPECT_EQ(active_kernel_table(), &table);
}

TEST(KernelTable, CrossValidationWithATableRepeatsTheRunWithout) {
  owned_set points;
  make_two_class(points, 90, 3, 12, 0.15);
  // The 90 points are split without overlap: `inner` is the first 50, `outer` the other 40,
  // reached by advancing both pointers. The table below covers all 90, so it holds the vectors of
  // either part.
  sample_set inner = *points.set(), outer = *points.set();
  inner.count = 50;
  outer.count = 40;
  outer.x += 50;
  outer.y += 50;
  print_hook = print_nothing;
  for (int probability : {0, 1}) {
    svm_settings s = kernel_settings(RBF);
    s.C = 10;
    s.probability_estimates = probability;
    std::vector<double> plain(50), served(50);
    // The generator gets the same seed before each run, so both draw the same numbers and the
    // results can be compared bit for bit.
    random_seed(31);
    cross_validate_with_extra(&inner, &outer, &s, 10, plain.data());
    const kernel_table table(points.set()->x, 90, s);
    // The scope ends with the loop body, so the plain run of the next round again has no table.
    const kernel_table_scope scope(&table);
    const uint64_t before = svm_counters.kernel_evaluations;
    random_seed(31);
    cross_validate_with_extra(&inner, &outer, &s, 10, served.data());
    EXPECT_EQ(svm_counters.kernel_evaluations, before) << probability;
    EXPECT_EQ(std::memcmp(plain.data(), served.data(), sizeof(double) * 50), 0) << probability;
  }
  print_hook = print_to_stdout;
}

}  // namespace
