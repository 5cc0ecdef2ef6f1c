// The kernel cache only stores columns: its budget decides how often a
// column is computed, never which values the solver sees. Columns are kept
// as the floats they were computed as, so a run under the smallest budget
// must repeat a run with the whole matrix cached bit for bit. The same
// shrinking problems check that re-activated variables get exact gradients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/print.h"
#include "svm/engine_counters.h"
#include "svm/q_matrix.h"
#include "svm/training.h"
#include "tests/svm/svm_fixtures.h"

namespace {

// Budget in megabytes that leaves `floats` float slots for l columns.
double budget_mb(long floats, int l) { return (floats + 4.0 * l) * 4 / 1048576; }

// ------------------------------------------------------------ Q matrices

// Two matrices over the same problem, one with the smallest budget and one
// holding every column, driven through one random sequence of swaps and
// column requests of random length: each column of the small one must equal
// the large one's, and the column handed out just before must still be
// intact unless it was the one requested again (the solver holds two
// columns at a time).
enum matrix_kind { SVC, ONE_CLASS_KIND, SVR };

std::unique_ptr<QMatrix> make_matrix(matrix_kind kind, const sample_set& set, const svm_settings& s,
                                     const std::vector<signed char>& y) {
  switch (kind) {
    case SVC: return std::make_unique<SVC_Q>(set, s, y.data());
    case ONE_CLASS_KIND: return std::make_unique<ONE_CLASS_Q>(set, s);
    default: return std::make_unique<SVR_Q>(set, s);
  }
}

struct matrix_case {
  const char* name;
  matrix_kind kind;
  double small_fraction;  // of the whole matrix; 0 gives the two-column floor
};

class CacheUnderPressure : public ::testing::TestWithParam<matrix_case> {};

TEST_P(CacheUnderPressure, ColumnsMatchAFullyCachedMatrix) {
  const matrix_case c = GetParam();
  owned_set points;
  make_two_class(points, 60, 3, 21);
  const int l = points.size();
  const int n = c.kind == SVR ? 2 * l : l;  // variables
  std::vector<signed char> y(l);
  for (int i = 0; i < l; ++i) y[i] = points.set()->y[i] > 0 ? 1 : -1;

  svm_settings small_settings = kernel_settings(RBF);
  small_settings.cache_mb = budget_mb(static_cast<long>(c.small_fraction * l * l), l);
  svm_settings full_settings = small_settings;
  full_settings.cache_mb = budget_mb(2L * l * l, l);
  std::unique_ptr<QMatrix> small = make_matrix(c.kind, *points.set(), small_settings, y);
  std::unique_ptr<QMatrix> full = make_matrix(c.kind, *points.set(), full_settings, y);

  std::mt19937 gen(5);
  const float* previous = nullptr;
  int previous_column = -1, previous_len = 0;
  uint64_t evaluations_small = 0, evaluations_full = 0;
  for (int op = 0; op < 20000; ++op) {
    if (gen() % 4 == 0) {
      int i = gen() % n, j = gen() % n;
      small->swap_variables(i, j);
      full->swap_variables(i, j);
      previous = nullptr;  // a swap may move or drop any column
      continue;
    }
    // Mostly prefixes, as a shrunk solver asks, else whole columns.
    int i = gen() % n;
    int len = gen() % 3 == 0 ? n : 1 + gen() % n;
    uint64_t before = svm_counters.kernel_evaluations;
    const float* got = small->get_column(i, len);
    evaluations_small += svm_counters.kernel_evaluations - before;
    before = svm_counters.kernel_evaluations;
    const float* want = full->get_column(i, len);
    evaluations_full += svm_counters.kernel_evaluations - before;
    ASSERT_EQ(std::memcmp(got, want, sizeof(float) * len), 0) << "op " << op << " column " << i << " len " << len;
    if (previous && previous_column != i) {  // a grown column may move
      const float* again = full->get_column(previous_column, previous_len);
      ASSERT_EQ(std::memcmp(previous, again, sizeof(float) * previous_len), 0)
          << "op " << op << ": column " << previous_column << " changed under the request for " << i;
    }
    previous = got;
    previous_column = i;
    previous_len = len;
    ASSERT_EQ(std::memcmp(small->get_diagonal(), full->get_diagonal(), sizeof(float) * n), 0) << "op " << op;
  }
  EXPECT_GT(evaluations_small, 2 * evaluations_full) << "the small budget must force recomputation";
}

INSTANTIATE_TEST_SUITE_P(Matrices, CacheUnderPressure,
                         ::testing::Values(matrix_case{"svc_two_columns", SVC, 0},
                                           matrix_case{"svc_tenth", SVC, 0.1},
                                           matrix_case{"one_class_two_columns", ONE_CLASS_KIND, 0},
                                           matrix_case{"svr_two_columns", SVR, 0},
                                           matrix_case{"svr_tenth", SVR, 0.1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- solver

std::string progress;
void capture(const char* text) { progress += text; }

enum formulation { C_SVC_F, C_SVC_WEIGHTED_F, NU_SVC_F, ONE_CLASS_F, EPSILON_SVR_F, NU_SVR_F };

// Each problem shrinks the active set well below l and later re-activates
// it, so that columns cached at one active length meet swaps beyond it and
// gradients of inactive variables are rebuilt, both loop orders occurring
// among the cases.
struct solver_case {
  const char* name;
  formulation form;
  int kernel;
  double gamma;
  double C;
  int dims;
};

struct outcome {
  uint64_t steps = 0;
  uint64_t evaluations = 0;
  std::string progress;
  solver_result result;
  std::vector<double> coef;
};

class ShrinkingProblems : public ::testing::TestWithParam<solver_case> {
 protected:
  void SetUp() override {
    print_hook = capture;
    const solver_case c = GetParam();
    if (c.form >= EPSILON_SVR_F)
      make_regression(points, l, c.dims, 2);
    else
      make_two_class(points, l, c.dims, 2, 0.1);
    settings = kernel_settings(c.kernel);
    settings.degree = 3;
    settings.coef0 = 0;
    settings.gamma = c.gamma;
    settings.C = c.C;
    settings.nu = 0.4;
    settings.svr_epsilon = 0.05;
  }
  void TearDown() override { print_hook = print_to_stdout; }

  outcome run(double cache_mb, int shrinking) {
    svm_settings s = settings;
    s.cache_mb = cache_mb;
    s.shrinking = shrinking;
    outcome o;
    o.coef.assign(l, 0);
    progress.clear();
    const uint64_t steps = svm_counters.solver_steps;
    const uint64_t evaluations = svm_counters.kernel_evaluations;
    switch (GetParam().form) {
      case C_SVC_F: run_c_svc(points.set(), &s, o.coef.data(), &o.result, s.C, s.C); break;
      case C_SVC_WEIGHTED_F: run_c_svc(points.set(), &s, o.coef.data(), &o.result, 2 * s.C, s.C / 4); break;
      case NU_SVC_F: run_nu_svc(points.set(), &s, o.coef.data(), &o.result); break;
      case ONE_CLASS_F: run_one_class(points.set(), &s, o.coef.data(), &o.result); break;
      case EPSILON_SVR_F: run_epsilon_svr(points.set(), &s, o.coef.data(), &o.result); break;
      case NU_SVR_F: run_nu_svr(points.set(), &s, o.coef.data(), &o.result); break;
    }
    o.steps = svm_counters.solver_steps - steps;
    o.evaluations = svm_counters.kernel_evaluations - evaluations;
    o.progress = progress;
    return o;
  }

  // The dual the formulation hands to the solver, set up as training does.
  struct dual {
    std::vector<double> p, alpha;
    std::vector<signed char> y;
    double Cp = 1, Cn = 1;
  };
  dual dual_of_formulation() const {
    const formulation form = GetParam().form;
    const double C = settings.C, nu = settings.nu;
    const double* label = points.set()->y;
    dual d;
    switch (form) {
      case C_SVC_F:
      case C_SVC_WEIGHTED_F:
        for (int i = 0; i < l; ++i) d.y.push_back(label[i] > 0 ? 1 : -1);
        d.p.assign(l, -1);
        d.alpha.assign(l, 0);
        d.Cp = form == C_SVC_F ? C : 2 * C;
        d.Cn = form == C_SVC_F ? C : C / 4;
        break;
      case NU_SVC_F: {
        double sum[2] = {nu * l / 2, nu * l / 2};
        for (int i = 0; i < l; ++i) {
          d.y.push_back(label[i] > 0 ? 1 : -1);
          double& remaining = sum[label[i] > 0];
          d.alpha.push_back(std::min(1.0, remaining));
          remaining -= d.alpha.back();
        }
        d.p.assign(l, 0);
        break;
      }
      case ONE_CLASS_F: {
        const int n = static_cast<int>(nu * l);
        for (int i = 0; i < l; ++i) d.alpha.push_back(i < n ? 1 : i == n ? nu * l - n : 0);
        d.y.assign(l, 1);
        d.p.assign(l, 0);
        break;
      }
      case EPSILON_SVR_F:
      case NU_SVR_F: {
        const double eps = form == EPSILON_SVR_F ? settings.svr_epsilon : 0;
        d.p.resize(2 * l);
        d.y.resize(2 * l);
        d.alpha.assign(2 * l, 0);
        double sum = C * nu * l / 2;
        for (int i = 0; i < l; ++i) {
          d.p[i] = eps - label[i];
          d.p[i + l] = eps + label[i];
          d.y[i] = 1;
          d.y[i + l] = -1;
          if (form == NU_SVR_F) {
            d.alpha[i] = d.alpha[i + l] = std::min(sum, C);
            sum -= d.alpha[i];
          }
        }
        d.Cp = d.Cn = C;
        break;
      }
    }
    return d;
  }

  std::unique_ptr<QMatrix> matrix_of_formulation(const std::vector<signed char>& y) const {
    switch (GetParam().form) {
      case EPSILON_SVR_F:
      case NU_SVR_F: return std::make_unique<SVR_Q>(*points.set(), settings);
      case ONE_CLASS_F: return std::make_unique<ONE_CLASS_Q>(*points.set(), settings);
      default: return std::make_unique<SVC_Q>(*points.set(), settings, y.data());
    }
  }

  static constexpr int l = 300;
  owned_set points;
  svm_settings settings;
};

// A solver that compares its gradient with Qα + p, summed afresh from the
// matrix entries in the caller's order: all of it whenever the variables
// have just been re-activated, the active part now and then.
template <class Base>
class GradientAudit : public Base {
 public:
  using Base::Base;
  const std::vector<float>* entries = nullptr;  // n x n, caller order
  const double* p = nullptr;
  int full_audits = 0;
  double worst = 0;

 protected:
  int select_pair(int& i, int& j) override {
    const int l = this->l;
    const bool reactivated = this->active_count == l && shrunk_before;
    if (reactivated || ++calls % l == 0) {
      const int upto = reactivated ? l : this->active_count;
      for (int t = 0; t < upto; ++t) {
        const float* row = entries->data() + static_cast<size_t>(this->caller_index[t]) * l;
        double g = p[this->caller_index[t]];
        for (int u = 0; u < l; ++u) g += this->alpha[u] * row[this->caller_index[u]];
        worst = std::max(worst, std::fabs(g - this->gradient[t]));
      }
      full_audits += reactivated;
    }
    shrunk_before = this->active_count < l;
    return Base::select_pair(i, j);
  }

 private:
  bool shrunk_before = false;
  long calls = 0;
};

// The same problem under the two-column floor, under a budget of a tenth of
// the matrix (eviction while partial columns survive swaps) and with the
// whole matrix cached: identical steps, progress, objective, offsets and
// coefficients, with shrinking and without.
TEST_P(ShrinkingProblems, SmallBudgetRepeatsTheFullyCachedRun) {
  for (int shrinking : {1, 0}) {
    SCOPED_TRACE("shrinking " + std::to_string(shrinking));
    const outcome full = run(budget_mb(4L * l * l, l), shrinking);
    ASSERT_GT(full.steps, static_cast<uint64_t>(l)) << "the fixture must run long enough to shrink";
    for (double fraction : {0.0, 0.1}) {
      SCOPED_TRACE("budget fraction " + std::to_string(fraction));
      const outcome small = run(budget_mb(static_cast<long>(fraction * l * l), l), shrinking);
      EXPECT_GT(small.evaluations, full.evaluations) << "the budget must be under pressure";
      EXPECT_EQ(small.steps, full.steps);
      EXPECT_EQ(small.progress, full.progress);
      EXPECT_EQ(small.result.objective, full.result.objective);
      EXPECT_EQ(small.result.rho, full.result.rho);
      EXPECT_EQ(small.result.r, full.result.r);
      int differing = 0;
      for (int i = 0; i < l; ++i) differing += small.coef[i] != full.coef[i];
      EXPECT_EQ(differing, 0) << "coefficients differ";
    }
  }
}

// Gradients stay Qα + p through shrinking: re-activated variables get theirs
// back from the bound-variable sums and the free variables, whichever loop
// order the rebuild takes.
TEST_P(ShrinkingProblems, ReactivatedGradientsAreExact) {
  dual d = dual_of_formulation();
  const int n = static_cast<int>(d.p.size());
  settings.cache_mb = budget_mb(static_cast<long>(0.1 * l * l), l);
  std::vector<float> entries(static_cast<size_t>(n) * n);
  {
    std::unique_ptr<QMatrix> unpermuted = matrix_of_formulation(d.y);
    for (int i = 0; i < n; ++i)
      std::memcpy(&entries[static_cast<size_t>(i) * n], unpermuted->get_column(i, n), sizeof(float) * n);
  }
  std::unique_ptr<QMatrix> Q = matrix_of_formulation(d.y);
  solver_result result;
  auto audit = [&](auto& solver) {
    solver.entries = &entries;
    solver.p = d.p.data();
    solver.run(n, *Q, d.p.data(), d.y.data(), d.alpha.data(), d.Cp, d.Cn, settings.tolerance, &result, 1);
    EXPECT_GT(solver.full_audits, 0) << "the run must re-activate shrunk variables";
    // Room for the rounding of the step-by-step updates only.
    double scale = 1;
    for (int i = 0; i < n; ++i) scale += d.alpha[i];
    EXPECT_LE(solver.worst, 1e-9 * scale);
  };
  const formulation form = GetParam().form;
  if (form == NU_SVC_F || form == NU_SVR_F) {
    GradientAudit<Solver_NU> solver(&result);
    audit(solver);
  } else {
    GradientAudit<Solver> solver;
    audit(solver);
  }
}

INSTANTIATE_TEST_SUITE_P(Formulations, ShrinkingProblems,
                         ::testing::Values(solver_case{"c_svc_polynomial", C_SVC_F, POLY, 1, 20, 2},
                                           solver_case{"c_svc_rbf", C_SVC_F, RBF, 10, 1000, 3},
                                           solver_case{"c_svc_weighted_linear", C_SVC_WEIGHTED_F, LINEAR, 1, 1000, 2},
                                           solver_case{"nu_svc_rbf", NU_SVC_F, RBF, 10, 1, 3},
                                           solver_case{"one_class_rbf", ONE_CLASS_F, RBF, 50, 1, 2},
                                           solver_case{"epsilon_svr_polynomial", EPSILON_SVR_F, POLY, 1, 20, 2},
                                           solver_case{"nu_svr_rbf", NU_SVR_F, RBF, 5, 20, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
