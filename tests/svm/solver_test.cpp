// Optimality of the five formulations on small random problems: the
// solutions are checked against the box and equality constraints, the KKT
// conditions of the decision function, and an independent projected-gradient
// solution of the same dual. Then the arithmetic of pair selection on
// matrices made by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "data/kernel.h"
#include "data/print.h"
#include "svm/solver.h"
#include "svm/training.h"
#include "tests/svm/svm_fixtures.h"

namespace {

// min ½ aᵀQa + pᵀa over 0 <= a_i <= upper_i with, for every group g,
// sum over the members i of g of sign_i a_i = target_g.
struct dual_problem {
  int n = 0;
  std::vector<double> Q, p, upper, sign;
  std::vector<int> group;
  std::vector<double> target;

  double objective(const std::vector<double>& a) const {
    double value = 0;
    for (int i = 0; i < n; ++i) {
      double qa = 0;
      for (int j = 0; j < n; ++j) qa += Q[i * n + j] * a[j];
      value += a[i] * (0.5 * qa + p[i]);
    }
    return value;
  }

  // Euclidean projection onto the feasible set: per group, clip(v - λ sign)
  // with λ found by bisection on the (monotone) constraint residual.
  void project(std::vector<double>& v) const {
    std::vector<double> out(v);
    for (size_t g = 0; g < target.size(); ++g) {
      auto residual = [&](double lambda) {
        double sum = 0;
        for (int i = 0; i < n; ++i)
          if (group[i] == static_cast<int>(g)) sum += sign[i] * std::clamp(v[i] - lambda * sign[i], 0.0, upper[i]);
        return sum - target[g];
      };
      double lo = -1e6, hi = 1e6;
      for (int it = 0; it < 200; ++it) {
        double mid = (lo + hi) / 2;
        (residual(mid) > 0 ? lo : hi) = mid;
      }
      double lambda = (lo + hi) / 2;
      for (int i = 0; i < n; ++i)
        if (group[i] == static_cast<int>(g)) out[i] = std::clamp(v[i] - lambda * sign[i], 0.0, upper[i]);
    }
    v = out;
  }

  // Accelerated projected gradient with restarts, from `start`.
  std::vector<double> solve(std::vector<double> start, int iterations) const {
    double L = 0;
    for (int i = 0; i < n; ++i) {
      double row = 0;
      for (int j = 0; j < n; ++j) row += std::fabs(Q[i * n + j]);
      L = std::max(L, row);
    }
    project(start);
    std::vector<double> x = start, z = start, grad(n);
    double t = 1, fx = objective(x);
    for (int it = 0; it < iterations; ++it) {
      for (int i = 0; i < n; ++i) {
        grad[i] = p[i];
        for (int j = 0; j < n; ++j) grad[i] += Q[i * n + j] * z[j];
      }
      std::vector<double> next(n);
      for (int i = 0; i < n; ++i) next[i] = z[i] - grad[i] / L;
      project(next);
      double fn = objective(next);
      if (fn > fx) {  // restart the momentum
        t = 1;
        z = x;
        continue;
      }
      double tn = (1 + std::sqrt(1 + 4 * t * t)) / 2;
      for (int i = 0; i < n; ++i) z[i] = next[i] + (t - 1) / tn * (next[i] - x[i]);
      x = next;
      fx = fn;
      t = tn;
    }
    return x;
  }
};

enum formulation { C_SVC_PLAIN, C_SVC_WEIGHTED, NU_SVC_F, ONE_CLASS_F, EPSILON_SVR_F, NU_SVR_F };
const char* const formulation_names[] = {"c_svc", "c_svc_weighted", "nu_svc", "one_class", "epsilon_svr", "nu_svr"};

struct case_param {
  formulation form;
  int kernel;
};

class FormulationOptimality : public ::testing::TestWithParam<case_param> {
 protected:
  void SetUp() override {
    print_hook = print_nothing;
    form = GetParam().form;
    settings = kernel_settings(GetParam().kernel);
    settings.C = 2;
    settings.nu = form == NU_SVC_F ? 0.6 : 0.3;
    settings.svr_epsilon = 0.1;
    unsigned seed = 100 + 10 * form + GetParam().kernel;
    if (form <= ONE_CLASS_F)
      make_two_class(points, l, 3, seed, 0.15);
    else
      make_regression(points, l, 3, seed);
    K.assign(l * l, 0);
    for (int i = 0; i < l; ++i)
      for (int j = 0; j < l; ++j) K[i * l + j] = pair_kernel(points.set()->x[i], points.set()->x[j], settings);
    Cp = form == C_SVC_WEIGHTED ? 4 : 2;
    Cn = form == C_SVC_WEIGHTED ? 0.5 : 2;
  }
  void TearDown() override { print_hook = print_to_stdout; }

  double y(int i) const { return points.set()->y[i]; }
  double sgn(int i) const { return y(i) > 0 ? 1 : -1; }

  dual_problem dual() const {
    dual_problem d;
    bool svr = form == EPSILON_SVR_F || form == NU_SVR_F;
    d.n = svr ? 2 * l : l;
    d.Q.assign(d.n * d.n, 0);
    d.p.assign(d.n, 0);
    d.upper.assign(d.n, 1);
    d.sign.assign(d.n, 1);
    d.group.assign(d.n, 0);
    for (int a = 0; a < d.n; ++a) {
      for (int b = 0; b < d.n; ++b) {
        double k = K[(a % l) * l + b % l];
        if (svr)
          d.Q[a * d.n + b] = ((a < l) == (b < l) ? 1 : -1) * k;
        else if (form == ONE_CLASS_F)
          d.Q[a * d.n + b] = k;
        else
          d.Q[a * d.n + b] = sgn(a) * sgn(b) * k;
      }
    }
    switch (form) {
      case C_SVC_PLAIN:
      case C_SVC_WEIGHTED:
        for (int i = 0; i < l; ++i) {
          d.p[i] = -1;
          d.upper[i] = y(i) > 0 ? Cp : Cn;
          d.sign[i] = sgn(i);
        }
        d.target = {0};
        break;
      case NU_SVC_F:
        for (int i = 0; i < l; ++i) d.group[i] = y(i) > 0 ? 0 : 1;
        d.target = {settings.nu * l / 2, settings.nu * l / 2};
        break;
      case ONE_CLASS_F:
        d.target = {settings.nu * l};
        break;
      case EPSILON_SVR_F:
        for (int i = 0; i < l; ++i) {
          d.p[i] = settings.svr_epsilon - y(i);
          d.p[i + l] = settings.svr_epsilon + y(i);
          d.sign[i + l] = -1;
          d.upper[i] = d.upper[i + l] = settings.C;
        }
        d.target = {0};
        break;
      case NU_SVR_F:
        for (int i = 0; i < l; ++i) {
          d.p[i] = -y(i);
          d.p[i + l] = y(i);
          d.group[i + l] = 1;
          d.upper[i] = d.upper[i + l] = settings.C;
        }
        d.target = {settings.C * settings.nu * l / 2, settings.C * settings.nu * l / 2};
        break;
    }
    return d;
  }

  // The dual variables behind the engine's signed coefficients. For
  // regression, the split of each difference that the objective prefers.
  std::vector<double> dual_point(const std::vector<double>& coef, const solver_result& r) const {
    std::vector<double> a;
    switch (form) {
      case C_SVC_PLAIN:
      case C_SVC_WEIGHTED:
        for (int i = 0; i < l; ++i) a.push_back(sgn(i) * coef[i]);
        break;
      case NU_SVC_F:
        for (int i = 0; i < l; ++i) a.push_back(sgn(i) * coef[i] * r.r);
        break;
      case ONE_CLASS_F:
        a = coef;
        break;
      default:
        a.assign(2 * l, 0);
        for (int i = 0; i < l; ++i) (coef[i] > 0 ? a[i] : a[i + l]) = std::fabs(coef[i]);
    }
    return a;
  }

  // The dual objective of the solution; for regression it depends on the
  // differences only (up to the epsilon term, at its smallest split).
  double objective_of(const std::vector<double>& coef, const solver_result& r) const {
    if (form == NU_SVR_F) {
      double value = 0;
      for (int i = 0; i < l; ++i) {
        double kb = 0;
        for (int j = 0; j < l; ++j) kb += K[i * l + j] * coef[j];
        value += coef[i] * (0.5 * kb - y(i));
      }
      return value;
    }
    return dual().objective(dual_point(coef, r));
  }

  void run(int shrinking, double tolerance, std::vector<double>& coef, solver_result& result) {
    settings.shrinking = shrinking;
    settings.tolerance = tolerance;
    coef.assign(l, 0);
    switch (form) {
      case C_SVC_PLAIN:
      case C_SVC_WEIGHTED: run_c_svc(points.set(), &settings, coef.data(), &result, Cp, Cn); break;
      case NU_SVC_F: run_nu_svc(points.set(), &settings, coef.data(), &result); break;
      case ONE_CLASS_F: run_one_class(points.set(), &settings, coef.data(), &result); break;
      case EPSILON_SVR_F: run_epsilon_svr(points.set(), &settings, coef.data(), &result); break;
      case NU_SVR_F: run_nu_svr(points.set(), &settings, coef.data(), &result); break;
    }
  }

  void expect_feasible(const std::vector<double>& coef, const solver_result& r) const {
    std::vector<double> a = dual_point(coef, r);
    dual_problem d = dual();
    const double slack = 1e-9;
    if (form == NU_SVR_F) {
      double sum = 0, total = 0;
      for (int i = 0; i < l; ++i) {
        EXPECT_LE(std::fabs(coef[i]), settings.C + slack) << i;
        sum += coef[i];
        total += std::fabs(coef[i]);
      }
      EXPECT_NEAR(sum, 0, slack * l);
      EXPECT_LE(total, settings.C * settings.nu * l + slack * l);
      return;
    }
    for (int i = 0; i < d.n; ++i) {
      EXPECT_GE(a[i], -slack) << i;
      EXPECT_LE(a[i], d.upper[i] + slack) << i;
    }
    for (size_t g = 0; g < d.target.size(); ++g) {
      double sum = 0;
      for (int i = 0; i < d.n; ++i)
        if (d.group[i] == static_cast<int>(g)) sum += d.sign[i] * a[i];
      EXPECT_NEAR(sum, d.target[g], 1e-9 * (1 + std::fabs(d.target[g]))) << "group " << g;
    }
  }

  // Margin conditions of every sample on the decision function
  // f_i = sum_j coef_j K_ij - rho, with the stopping tolerance (scaled back
  // for nu-SVC, whose coefficients were divided by r).
  void expect_kkt(const std::vector<double>& coef, const solver_result& r, double tolerance) const {
    double slack = tolerance * (form == NU_SVC_F ? 1 / r.r : 1) + 1e-4;
    double upper_c = form == NU_SVC_F ? 1 / r.r : 0;
    for (int i = 0; i < l; ++i) {
      double f = -r.rho;
      for (int j = 0; j < l; ++j) f += coef[j] * K[i * l + j];
      double a = std::fabs(coef[i]);
      double rel = 1e-9 * (1 + a);
      switch (form) {
        case C_SVC_PLAIN:
        case C_SVC_WEIGHTED:
        case NU_SVC_F: {
          double C = form == NU_SVC_F ? upper_c : (y(i) > 0 ? Cp : Cn);
          double margin = sgn(i) * f;
          if (a <= rel)
            EXPECT_GE(margin, 1 - slack) << i;
          else if (a >= C - rel)
            EXPECT_LE(margin, 1 + slack) << i;
          else
            EXPECT_NEAR(margin, 1, slack) << i;
          break;
        }
        case ONE_CLASS_F:
          if (a <= rel)
            EXPECT_GE(f, -slack) << i;
          else if (a >= 1 - rel)
            EXPECT_LE(f, slack) << i;
          else
            EXPECT_NEAR(f, 0, slack) << i;
          break;
        default: {
          double eps = form == EPSILON_SVR_F ? settings.svr_epsilon : -r.r;
          double e = y(i) - f;
          double C = settings.C;
          if (a <= rel) {
            EXPECT_LE(std::fabs(e), eps + slack) << i;
          } else if (coef[i] > 0) {
            if (a >= C - rel)
              EXPECT_GE(e, eps - slack) << i;
            else
              EXPECT_NEAR(e, eps, slack) << i;
          } else {
            if (a >= C - rel)
              EXPECT_LE(e, -eps + slack) << i;
            else
              EXPECT_NEAR(e, -eps, slack) << i;
          }
        }
      }
    }
  }

  static constexpr int l = 30;
  formulation form;
  svm_settings settings;
  owned_set points;
  std::vector<double> K;
  double Cp = 0, Cn = 0;
};

TEST_P(FormulationOptimality, SolutionIsFeasibleKktAndOptimal) {
  dual_problem d = dual();
  bool convex = GetParam().kernel != SIGMOID;
  std::vector<double> independent;
  if (convex) independent = d.solve(std::vector<double>(d.n, 0), 20000);

  for (int shrinking : {0, 1}) {
    SCOPED_TRACE("shrinking " + std::to_string(shrinking));
    std::vector<double> coef;
    solver_result result;
    run(shrinking, 1e-3, coef, result);
    expect_feasible(coef, result);
    expect_kkt(coef, result, 1e-3);

    run(shrinking, 1e-5, coef, result);
    double smo = objective_of(coef, result);
    double scaled = form == NU_SVC_F ? result.objective * result.r * result.r : result.objective;
    EXPECT_NEAR(scaled, smo, 1e-4 * (1 + std::fabs(smo))) << "the reported objective";
    double best;
    if (convex) {
      best = d.objective(independent);
    } else {
      // Without convexity, a stationary point cannot be improved from where it stands.
      best = d.objective(d.solve(dual_point(coef, result), 3000));
      if (form == NU_SVR_F) best = std::min(best, smo);
    }
    EXPECT_NEAR(smo, best, 1e-5 * (1 + std::fabs(best)));
  }
}

std::vector<case_param> all_cases() {
  std::vector<case_param> cases;
  for (int f = C_SVC_PLAIN; f <= NU_SVR_F; ++f)
    for (int k : {LINEAR, POLY, RBF, SIGMOID}) cases.push_back({static_cast<formulation>(f), k});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Random, FormulationOptimality, ::testing::ValuesIn(all_cases()), [](const auto& info) {
  return std::string(formulation_names[info.param.form]) + "_" + kernel_name(info.param.kernel);
});

// A fixed matrix given entry by entry, in the solver's current order.
class FixedMatrix : public QMatrix {
 public:
  explicit FixedMatrix(std::vector<std::vector<float>> entries)
      : q(std::move(entries)), order(q.size()), column(q.size()), diagonal(q.size()) {
    for (size_t i = 0; i < q.size(); ++i) order[i] = static_cast<int>(i);
    refresh_diagonal();
  }
  float* get_column(int i, int len) override {
    std::vector<float>& out = column[i];  // one buffer per column: all stay valid
    out.resize(len);
    for (int j = 0; j < len; ++j) out[j] = q[order[i]][order[j]];
    return out.data();
  }
  float* get_diagonal() override { return diagonal.data(); }
  void swap_variables(int i, int j) override {
    std::swap(order[i], order[j]);
    refresh_diagonal();
  }

 private:
  void refresh_diagonal() {
    for (size_t i = 0; i < q.size(); ++i) diagonal[i] = q[order[i]][order[i]];
  }
  std::vector<std::vector<float>> q;
  std::vector<int> order;
  std::vector<std::vector<float>> column;
  std::vector<float> diagonal;
};

// Records the first pair the selection returns and ends the run after
// that one step.
template <class Base>
class FirstPair : public Base {
 public:
  using Base::Base;
  int i = -1, j = -1;

 protected:
  int select_pair(int& out_i, int& out_j) override {
    if (i >= 0) return 1;
    const int optimal = Base::select_pair(out_i, out_j);
    if (!optimal) {
      i = out_i;
      j = out_j;
    }
    return optimal;
  }
};

struct curvature_case {
  const char* name;
  bool nu;
  signed char y[3];
  double alpha[3];
  double gradient[3];  // at the start; p is derived from it
  float sign;          // of the entries between variable 0 and the candidates
};

// Curvatures of candidate pairs are summed in double. In every case variable
// 0 is the first choice, candidates 1 and 2 promise the same gain and
// candidate 1 has the smaller curvature, 3·2^-25 against 2^-23. A float sum
// of the two diagonal entries rounds 1 + 3·2^-25 to 1 + 2^-23: the
// curvatures would look equal and the tie rule would pick candidate 2.
class PairSelection : public ::testing::TestWithParam<curvature_case> {};

TEST_P(PairSelection, SumsCurvaturesInDouble) {
  const curvature_case c = GetParam();
  const float tiny = std::ldexp(3.0f, -25);
  const float near_half = 0.5f - std::ldexp(1.0f, -24);
  const float s = c.sign;
  FixedMatrix Q({{1, s * 0.5f, s * near_half}, {s * 0.5f, tiny, 0}, {s * near_half, 0, 0}});
  double p[3];
  for (int t = 0; t < 3; ++t) {
    p[t] = c.gradient[t];
    for (int u = 0; u < 3; ++u) p[t] -= c.alpha[u] * Q.get_column(t, 3)[u];
  }
  double alpha[3] = {c.alpha[0], c.alpha[1], c.alpha[2]};
  solver_result result;
  print_hook = print_nothing;
  int i, j;
  if (c.nu) {
    FirstPair<Solver_NU> solver(&result);
    solver.run(3, Q, p, c.y, alpha, 1, 1, 1e-3, &result, 0);
    i = solver.i;
    j = solver.j;
  } else {
    FirstPair<Solver> solver;
    solver.run(3, Q, p, c.y, alpha, 1, 1, 1e-3, &result, 0);
    i = solver.i;
    j = solver.j;
  }
  print_hook = print_to_stdout;
  EXPECT_EQ(i, 0);
  EXPECT_EQ(j, 1) << "the candidate with the smaller curvature";
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, PairSelection,
    ::testing::Values(curvature_case{"opposite_sign", false, {+1, -1, -1}, {0, 0, 0}, {-1, 0.5, 0.5}, -1},
                      curvature_case{"same_sign", false, {+1, +1, +1}, {0, 0.5, 0.5}, {-1, -0.5, -0.5}, 1},
                      curvature_case{"nu_positive", true, {+1, +1, +1}, {0, 0.5, 0.5}, {-1, -0.5, -0.5}, 1},
                      curvature_case{"nu_negative", true, {-1, -1, -1}, {0.5, 0, 0}, {1, 0.5, 0.5}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The first pair of a run, against the selection rule written out plainly:
// i the last variable of I_up with the largest -y G, j the last candidate of
// I_low with g = Gmax + y_t G_t > 0 and the smallest -g^2/a. Values are
// multiples of 1/8 so that the starting gradients are exact and many
// values tie; the sizes cover whole groups of four and every remainder.
class FirstPairRule : public ::testing::TestWithParam<std::tuple<int, bool>> {
 protected:
  void TearDown() override { allow_avx2_pair_selection(true); }
};

TEST_P(FirstPairRule, MatchesThePlainScan) {
  const int l = std::get<0>(GetParam());
  allow_avx2_pair_selection(std::get<1>(GetParam()));
  std::mt19937 gen(static_cast<unsigned>(l));
  std::uniform_int_distribution<int> eighths(-8, 8), state(0, 2), coin(0, 1);
  print_hook = print_nothing;
  for (int round = 0; round < 60; ++round) {
    std::vector<std::vector<float>> q(l, std::vector<float>(l));
    for (int a = 0; a < l; ++a)
      for (int b = a; b < l; ++b) q[a][b] = q[b][a] = (a == b ? 8 + eighths(gen) % 4 : eighths(gen) % 3) / 8.0f;
    std::vector<signed char> y(l);
    std::vector<double> alpha(l), gradient(l), p(l);
    for (int t = 0; t < l; ++t) {
      y[t] = coin(gen) ? +1 : -1;
      alpha[t] = state(gen) / 2.0;  // lower bound, free or upper bound (C = 1)
      gradient[t] = eighths(gen) / 8.0;
    }
    for (int t = 0; t < l; ++t) {
      p[t] = gradient[t];
      for (int u = 0; u < l; ++u) p[t] -= alpha[u] * q[t][u];
    }
    int want_i = -1, want_j = -1;
    double Gmax = -HUGE_VAL, Gmax2 = -HUGE_VAL, best = HUGE_VAL;
    for (int t = 0; t < l; ++t) {
      const bool up = y[t] > 0 ? alpha[t] < 1 : alpha[t] > 0;
      if (up && -y[t] * gradient[t] >= Gmax) {
        Gmax = -y[t] * gradient[t];
        want_i = t;
      }
    }
    for (int t = 0; t < l && want_i >= 0; ++t) {
      const bool down = y[t] > 0 ? alpha[t] > 0 : alpha[t] < 1;
      if (!down) continue;
      Gmax2 = std::max(Gmax2, y[t] * gradient[t]);
      const double g = Gmax + y[t] * gradient[t];
      double a = static_cast<double>(q[want_i][want_i]) + q[t][t] - 2.0 * y[want_i] * y[t] * q[want_i][t];
      if (a <= 0) a = 1e-12;
      if (g > 0 && -(g * g) / a <= best) {
        best = -(g * g) / a;
        want_j = t;
      }
    }
    if (want_i < 0 || Gmax + Gmax2 < 1e-3) continue;  // optimal at the start

    FixedMatrix Q(q);
    FirstPair<Solver> solver;
    solver_result result;
    std::vector<double> a0 = alpha;
    solver.run(l, Q, p.data(), y.data(), a0.data(), 1, 1, 1e-3, &result, 0);
    ASSERT_EQ(solver.i, want_i) << "round " << round;
    ASSERT_EQ(solver.j, want_j) << "round " << round;
  }
  print_hook = print_to_stdout;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FirstPairRule,
                         ::testing::Combine(::testing::Values(4, 5, 6, 7, 8, 13, 32), ::testing::Bool()),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_widest" : "_baseline");
                         });

// Records every pair of a run; with `plain` set, the pairs come from the
// selection rule written out plainly over the solver's own arrays, and the
// gradient is written by the plain loop too.
template <bool plain>
class PairRecorder : public Solver {
 public:
  PairRecorder() { first_pass_in_update = !plain; }
  std::vector<std::pair<int, int>> pairs;

 protected:
  int select_pair(int& out_i, int& out_j) override {
    const int optimal = plain ? plain_select(out_i, out_j) : Solver::select_pair(out_i, out_j);
    if (!optimal) pairs.emplace_back(out_i, out_j);
    return optimal;
  }

 private:
  int plain_select(int& out_i, int& out_j) {
    double Gmax = -HUGE_VAL, Gmax2 = -HUGE_VAL, best = HUGE_VAL;
    int i = -1, j = -1;
    for (int t = 0; t < active_count; ++t) {
      const bool up = y[t] > 0 ? !is_upper(t) : !is_lower(t);
      if (up && -y[t] * gradient[t] >= Gmax) {
        Gmax = -y[t] * gradient[t];
        i = t;
      }
    }
    const float* Qi = i >= 0 ? Q->get_column(i, active_count) : nullptr;
    for (int t = 0; t < active_count; ++t) {
      const bool down = y[t] > 0 ? !is_lower(t) : !is_upper(t);
      if (!down) continue;
      Gmax2 = std::max(Gmax2, y[t] * gradient[t]);
      const double g = Gmax + y[t] * gradient[t];
      if (i < 0 || !(g > 0)) continue;
      double a = static_cast<double>(Qi[i]) + diagonal[t] - 2.0 * y[i] * y[t] * Qi[t];
      if (a <= 0) a = 1e-12;
      if (-(g * g) / a <= best) {
        best = -(g * g) / a;
        j = t;
      }
    }
    if (Gmax + Gmax2 < tolerance) return 1;
    out_i = i;
    out_j = j;
    return 0;
  }
};

// A whole run with shrinking, on a matrix of rbf values: every pair, and
// the solution to the last bit, as the plain rule gives them.
class WholeRunPairs : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { allow_avx2_pair_selection(true); }
};

TEST_P(WholeRunPairs, FollowThePlainRule) {
  allow_avx2_pair_selection(GetParam());
  owned_set points;
  make_two_class(points, 203, 2, 5, 0.2);
  const int l = points.size();
  std::vector<signed char> y(l);
  for (int t = 0; t < l; ++t) y[t] = points.set()->y[t] > 0 ? 1 : -1;
  std::vector<std::vector<float>> q(l, std::vector<float>(l));
  for (int a = 0; a < l; ++a)
    for (int b = 0; b < l; ++b) {
      const sparse_feature* u = points.set()->x[a];
      const sparse_feature* v = points.set()->x[b];
      const double d2 = sparse_dot(u, u) + sparse_dot(v, v) - 2 * sparse_dot(u, v);
      q[a][b] = static_cast<float>(y[a] * y[b] * std::exp(-2 * d2));
    }
  const std::vector<double> p(l, -1.0);
  print_hook = print_nothing;
  auto solve = [&](auto& solver, std::vector<double>& alpha) {
    FixedMatrix Q(q);
    alpha.assign(l, 0.0);
    solver_result result;
    solver.run(l, Q, p.data(), y.data(), alpha.data(), 10, 10, 1e-3, &result, 1);
  };
  PairRecorder<false> fast;
  PairRecorder<true> plain;
  std::vector<double> fast_alpha, plain_alpha;
  solve(fast, fast_alpha);
  solve(plain, plain_alpha);
  print_hook = print_to_stdout;
  ASSERT_GT(plain.pairs.size(), 200u) << "a run long enough to shrink";
  EXPECT_EQ(fast.pairs, plain.pairs);
  for (int t = 0; t < l; ++t) EXPECT_EQ(std::memcmp(&fast_alpha[t], &plain_alpha[t], sizeof(double)), 0) << t;
}

INSTANTIATE_TEST_SUITE_P(Forms, WholeRunPairs, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "widest" : "baseline"); });

}  // namespace
