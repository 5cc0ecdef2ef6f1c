/*
 * Turns a sample_set into a trained_svm by building one dual problem per machine, handing it to
 * Solver or Solver_NU, and translating the solution back into signed coefficients and an offset.
 * Classifiers train one machine per class pair on a temporary sub_problem; one-class and
 * regression models train a single machine on the whole set. Probability estimates and
 * cross-validation call train_svm again on the training part of each fold, so these paths are
 * mutually recursive and end because the inner settings switch probability estimates off. Sample
 * vectors are passed around as pointers throughout, and the fold shuffles draw from the
 * process-wide generator, which the draw-counting functions must mirror exactly.
 */
#include "svm/training.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "data/alloc.h"
#include "data/folds.h"
#include "data/print.h"
#include "data/random.h"
#include "data/task_output.h"
#include "data/read_failure.h"
#include "svm/trained_svm.h"

namespace {

bool is_classifier(int svm_type) { return svm_type == C_SVC || svm_type == NU_SVC; }

// The signs of a classification problem: +1 for labels > 0, -1 otherwise.
signed char* signs_of(const sample_set* problem) {
  signed char* y = alloc_array<signed char>(problem->count, "y");
  for (int i = 0; i < problem->count; ++i) y[i] = problem->y[i] > 0 ? +1 : -1;
  return y;
}

// A set of pointers into other sets; holds its own label and pointer arrays.
struct sub_problem {
  sample_set set;
  // Room is fixed here and add() does not check it, so the capacity must cover every sample that
  // will be added. The destructor frees the two arrays but not the vectors they point to, which
  // still belong to the source sets.
  explicit sub_problem(int capacity) {
    set.y = alloc_array<double>(capacity, "subprob.y");
    set.x = alloc_array<sparse_feature*>(capacity, "subprob.x");
  }
  ~sub_problem() {
    std::free(set.y);
    std::free(set.x);
  }
  // A copy would share both arrays and free them twice.
  sub_problem(const sub_problem&) = delete;
  sub_problem& operator=(const sub_problem&) = delete;
  void add(double label, sparse_feature* x) {
    set.y[set.count] = label;
    set.x[set.count] = x;
    ++set.count;
  }
};

// The training part of fold f of `split`: the samples before the fold,
// then those after it, then every sample of `extra`.
void fill_training_part(sub_problem& train, const sample_set* problem, const sample_set* extra,
                        const fold_split& split, int f) {
  int n = problem->count;
  int begin = split.fold_start[f];
  int end = split.fold_start[f + 1];
  // Resetting the count lets one buffer serve all folds in turn; it needs room for the problem
  // plus `extra`. With n = 10 and a fold covering positions 2 to 3, positions 0, 1 and 4 to 9 of
  // the permutation are added.
  train.set.count = 0;
  for (int k = 0; k < begin; ++k) train.add(problem->y[split.perm[k]], problem->x[split.perm[k]]);
  for (int k = end; k < n; ++k) train.add(problem->y[split.perm[k]], problem->x[split.perm[k]]);
  if (extra)
    for (int k = 0; k < extra->count; ++k) train.add(extra->y[k], extra->x[k]);
}

void fail_settings(const char* message) { fail_run(false, "%s", message); }

// The support vectors of a one-row model: the samples with a non-zero
// coefficient, in sample order.
void keep_support_vectors(trained_svm* model, const sample_set* problem, const double* alpha) {
  int l = problem->count;
  int n = 0;
  for (int i = 0; i < l; ++i)
    if (std::fabs(alpha[i]) > 0) ++n;
  // The counting pass above and the filling pass below must use the same test, or the arrays would
  // be too short or partly unset.
  model->total_sv = n;
  model->SV = alloc_array<sparse_feature*>(n, "model->SV");
  model->coefficients = alloc_array<double*>(1, "model->sv_coef");
  model->coefficients[0] = alloc_array<double>(n, "model->sv_coef[0]");
  int k = 0;
  for (int i = 0; i < l; ++i) {
    if (std::fabs(alpha[i]) > 0) {
      model->SV[k] = problem->x[i];
      model->coefficients[0][k] = alpha[i];
      ++k;
    }
  }
}

// Label and nr_sv stay null for these models, and one-class training ignores
// probability_estimates.
void train_single_machine_model(trained_svm* model, const sample_set* problem, svm_settings* settings) {
  model->nr_class = 2;
  if (settings->probability_estimates &&
      (settings->svm_type == EPSILON_SVR || settings->svm_type == NU_SVR)) {
    model->probA = alloc_array<double>(1, "model->probA");
    model->probA[0] = estimate_laplace_scale(problem, settings);
  }
  pair_solution s = train_one_machine(problem, settings, 0, 0);
  model->rho = alloc_array<double>(1, "model->rho");
  model->rho[0] = s.rho;
  keep_support_vectors(model, problem, s.alpha);
  // The kept coefficients were copied into the model, so the full-length solution can go.
  std::free(s.alpha);
}

// Trains every pair first, then compacts: a sample's place among the support vectors is known only
// once all pairs have been solved. Until then the dense alpha arrays of all pairs are held in
// `solutions`.
void train_classifier_model(trained_svm* model, const sample_set* problem, svm_settings* settings) {
  int l = problem->count;
  class_grouping groups = group_by_label(*problem);
  const int k = groups.nr_class;
  const std::vector<int>& start = groups.start;
  const std::vector<int>& count = groups.count;

  // Samples are regrouped so that class c occupies positions start[c] to start[c] + count[c] - 1;
  // all indexing below is in this order, not in the problem's order.
  std::vector<sparse_feature*> x(l);
  for (int i = 0; i < l; ++i) x[i] = problem->x[groups.perm[i]];

  std::vector<double> weighted_C(k, settings->C);
  // Weights multiply, so a label listed twice is scaled twice: C = 2 with weights 3 and 0.5 for
  // the same class gives 3. A label absent from the problem only causes a warning. The result
  // matters to C_SVC alone, since run_nu_svc takes no per-class bounds.
  for (int m = 0; m < settings->weight_count; ++m) {
    int c = 0;
    while (c < k && groups.label[c] != settings->weight_labels[m]) ++c;
    if (c == k)
      err_printf("warning: class label %d specified in weight is not found\n",
                 settings->weight_labels[m]);
    else
      weighted_C[c] *= settings->weights[m];
  }

  // One flag per regrouped sample, set when any pair gives it a non-zero coefficient. A sample
  // used by one pair is therefore stored for all pairs of its class, with coefficient 0 where it
  // plays no part.
  std::vector<char> nonzero(l, 0);
  const int pairs = k * (k - 1) / 2;
  if (settings->probability_estimates) {
    model->probA = alloc_array<double>(pairs, "model->probA");
    model->probB = alloc_array<double>(pairs, "model->probB");
  }

  std::vector<pair_solution> solutions(pairs);
  int p = 0;
  for (int i = 0; i < k; ++i) {
    for (int j = i + 1; j < k; ++j) {
      // Class i comes first with label +1 and class j follows with -1, so alpha[t] belongs to
      // class i for t < count[i] and to class j from count[i] on. The coefficient copy at the end
      // relies on this order.
      sub_problem sub(count[i] + count[j]);
      for (int t = 0; t < count[i]; ++t) sub.add(+1, x[start[i] + t]);
      for (int t = 0; t < count[j]; ++t) sub.add(-1, x[start[j] + t]);
      if (settings->probability_estimates) {
        sigmoid_params ab = estimate_pair_sigmoid(&sub.set, settings, weighted_C[i], weighted_C[j]);
        model->probA[p] = ab.A;
        model->probB[p] = ab.B;
      }
      solutions[p] = train_one_machine(&sub.set, settings, weighted_C[i], weighted_C[j]);
      for (int t = 0; t < count[i]; ++t)
        if (std::fabs(solutions[p].alpha[t]) > 0) nonzero[start[i] + t] = 1;
      for (int t = 0; t < count[j]; ++t)
        if (std::fabs(solutions[p].alpha[count[i] + t]) > 0) nonzero[start[j] + t] = 1;
      ++p;
    }
  }

  model->nr_class = k;
  model->label = alloc_array<int>(k, "model->label");
  for (int c = 0; c < k; ++c) model->label[c] = groups.label[c];
  model->rho = alloc_array<double>(pairs, "model->rho");
  for (int q = 0; q < pairs; ++q) model->rho[q] = solutions[q].rho;

  model->nr_sv = alloc_array<int>(k, "model->nSV");
  int total_sv = 0;
  for (int c = 0; c < k; ++c) {
    int n = 0;
    for (int t = 0; t < count[c]; ++t)
      if (nonzero[start[c] + t]) ++n;
    model->nr_sv[c] = n;
    total_sv += n;
  }
  model->total_sv = total_sv;
  print_info(":TnSV = %d\t", total_sv);

  model->SV = alloc_array<sparse_feature*>(total_sv, "model->SV");
  int n = 0;
  for (int i = 0; i < l; ++i)
    if (nonzero[i]) model->SV[n++] = x[i];

  // First support vector of each class in the compacted arrays: nr_sv of 3, 2 and 4 gives starts
  // 0, 3 and 5.
  std::vector<int> nz_start(k, 0);
  for (int c = 1; c < k; ++c) nz_start[c] = nz_start[c - 1] + model->nr_sv[c - 1];
  model->coefficients = alloc_array<double*>(k > 1 ? k - 1 : 0, "model->sv_coef");
  for (int r = 0; r < k - 1; ++r) model->coefficients[r] = alloc_array<double>(total_sv, "model->sv_coef[i]");

  // The pairs must be visited in the same order as during training, because p is the only link to
  // the solutions. With three classes, p = 1 is pair (0, 2): class 0's coefficients go to row 1
  // and class 2's to row 0.
  p = 0;
  for (int i = 0; i < k; ++i) {
    for (int j = i + 1; j < k; ++j) {
      int q = nz_start[i];
      // q advances for each flagged sample, even where this pair's alpha is 0, which keeps the row
      // aligned with model->SV.
      for (int t = 0; t < count[i]; ++t)
        if (nonzero[start[i] + t]) model->coefficients[j - 1][q++] = solutions[p].alpha[t];
      q = nz_start[j];
      for (int t = 0; t < count[j]; ++t)
        if (nonzero[start[j] + t]) model->coefficients[i][q++] = solutions[p].alpha[count[i] + t];
      std::free(solutions[p].alpha);
      ++p;
    }
  }
}

}  // namespace

void check_svm_settings(const svm_settings* settings) {
  char message[160];
  if (settings->svm_type < 0 || settings->svm_type > 4) {
    std::snprintf(message, sizeof message, "Error: svm_type %d is not one of 0 to 4\n", settings->svm_type);
    fail_settings(message);
  }
  if (settings->kernel_type < 0 || settings->kernel_type > 4) {
    std::snprintf(message, sizeof message, "Error: kernel_type %d is not one of 0 to 4\n",
                  settings->kernel_type);
    fail_settings(message);
  }
  // Written as a negated comparison so that a NaN tolerance is rejected too.
  if (!(settings->tolerance > 0)) {
    std::snprintf(message, sizeof message, "Error: tolerance %g is not positive\n", settings->tolerance);
    fail_settings(message);
  }
}

// ----------------------------------------------------------- formulations

void run_c_svc(const sample_set* problem, svm_settings* settings, double* alpha, solver_result* result,
               double Cp, double Cn) {
  int l = problem->count;
  // The linear term of -1 makes the solver minimise ½ αᵀQα - Σα; starting from all zeros satisfies
  // the equality constraint and both bounds.
  std::vector<double> p(l, -1.0);
  signed char* y = signs_of(problem);
  for (int i = 0; i < l; ++i) alpha[i] = 0;
  SVC_Q Q(*problem, *settings, y);
  Solver solver;
  solver.shrinking_warned = false;
  solver.run(l, Q, p.data(), y, alpha, Cp, Cn, settings->tolerance, result, settings->shrinking);
  // Hands the flag back to the caller's record, which is why the settings are not const along this
  // path.
  settings->shrinking_warned = solver.shrinking_warned;
  // The solver returns non-negative values; multiplying by the sign gives the coefficients the
  // model stores.
  for (int i = 0; i < l; ++i) alpha[i] *= y[i];
  std::free(y);
}

// Builds a start in which each sign class sums to nu * l / 2, as Solver_NU keeps those sums fixed,
// then rescales the solution by r into the form of a C_SVC solution with C = 1 / r.
void run_nu_svc(const sample_set* problem, const svm_settings* settings, double* alpha, solver_result* result) {
  int l = problem->count;
  signed char* y = signs_of(problem);
  double sum_pos = settings->nu * l / 2;
  double sum_neg = settings->nu * l / 2;
  for (int i = 0; i < l; ++i) {
    // Fills each class greedily up to the bound 1. With l = 10 and nu = 0.5 each class has 2.5 to
    // give, so its first samples get 1, 1 and 0.5 and the rest 0.
    double& remaining = y[i] == +1 ? sum_pos : sum_neg;
    alpha[i] = std::fmin(1.0, remaining);
    remaining -= alpha[i];
  }
  std::vector<double> p(l, 0.0);
  SVC_Q Q(*problem, *settings, y);
  Solver_NU solver(result);
  solver.shrinking_warned = false;
  solver.run(l, Q, p.data(), y, alpha, 1.0, 1.0, settings->tolerance, result, settings->shrinking);
  double r = result->r;
  print_info("C = %f\n", 1 / r);
  // Coefficients and rho scale with 1 / r, but the objective is quadratic in alpha and scales with
  // 1 / r². r is read beforehand, and the solver's bound of 1 becomes 1 / r.
  for (int i = 0; i < l; ++i) alpha[i] *= y[i] / r;
  result->rho /= r;
  result->objective /= r * r;
  result->upper_bound_pos = 1 / r;
  result->upper_bound_neg = 1 / r;
  std::free(y);
}

// The start must sum to nu * l, because with all signs +1 the solver preserves that sum. For l =
// 10 and nu = 0.25 it is 1, 1, 0.5 and then zeros.
void run_one_class(const sample_set* problem, const svm_settings* settings, double* alpha,
                   solver_result* result) {
  int l = problem->count;
  double total = settings->nu * l;
  int n = static_cast<int>(total);
  for (int i = 0; i < l; ++i) alpha[i] = i < n ? 1.0 : 0.0;
  // The guard skips the fractional remainder when n equals l, where alpha[n] would lie past the
  // end.
  if (n >= 0 && n < l) alpha[n] = total - n;
  std::vector<double> p(l, 0.0);
  std::vector<signed char> y(l, +1);
  ONE_CLASS_Q Q(*problem, *settings);
  Solver solver;
  solver.shrinking_warned = false;
  solver.run(l, Q, p.data(), y.data(), alpha, 1.0, 1.0, settings->tolerance, result, settings->shrinking);
}

// Regression doubles the variables: entry i pushes the prediction of sample i up and entry i + l
// pushes it down. The two halves carry opposite signs, and their difference is the single
// coefficient per sample that the model keeps.
void run_epsilon_svr(const sample_set* problem, const svm_settings* settings, double* alpha,
                     solver_result* result) {
  int l = problem->count;
  std::vector<double> alpha2(2 * l, 0.0);
  std::vector<double> p(2 * l);
  std::vector<signed char> y(2 * l);
  for (int i = 0; i < l; ++i) {
    p[i] = settings->svr_epsilon - problem->y[i];
    y[i] = +1;
    p[i + l] = settings->svr_epsilon + problem->y[i];
    y[i + l] = -1;
  }
  SVR_Q Q(*problem, *settings);
  Solver solver;
  solver.shrinking_warned = false;
  solver.run(2 * l, Q, p.data(), y.data(), alpha2.data(), settings->C, settings->C, settings->tolerance, result,
             settings->shrinking);
  for (int i = 0; i < l; ++i) alpha[i] = alpha2[i] - alpha2[i + l];
}

// Here the tube width is found by the solver instead of being given, so svr_epsilon is not read;
// the width is printed as -r.
void run_nu_svr(const sample_set* problem, const svm_settings* settings, double* alpha, solver_result* result) {
  int l = problem->count;
  double C = settings->C;
  std::vector<double> alpha2(2 * l);
  std::vector<double> p(2 * l);
  std::vector<signed char> y(2 * l);
  double sum = C * settings->nu * l / 2;
  for (int i = 0; i < l; ++i) {
    // Both halves get the same value, so each sign class sums to the same amount and every
    // difference starts at 0. With C = 2, nu = 0.5 and l = 6 the sum is 3, spread as 2, 1, 0, 0,
    // 0, 0.
    alpha2[i] = alpha2[i + l] = std::fmin(sum, C);
    sum -= alpha2[i];
    p[i] = -problem->y[i];
    y[i] = +1;
    p[i + l] = problem->y[i];
    y[i + l] = -1;
  }
  SVR_Q Q(*problem, *settings);
  Solver_NU solver(result);
  solver.shrinking_warned = false;
  solver.run(2 * l, Q, p.data(), y.data(), alpha2.data(), C, C, settings->tolerance, result, settings->shrinking);
  print_info("epsilon = %f\n", -result->r);
  for (int i = 0; i < l; ++i) alpha[i] = alpha2[i] - alpha2[i + l];
}

// Returns one coefficient per sample of `problem`, already signed; the caller owns s.alpha and
// releases it with std::free. Cp and Cn reach only C_SVC, so other types may pass 0.
pair_solution train_one_machine(const sample_set* problem, svm_settings* settings, double Cp, double Cn) {
  pair_solution s;
  s.alpha = alloc_array<double>(problem->count, "alpha");
  solver_result result;
  switch (settings->svm_type) {
    case C_SVC: run_c_svc(problem, settings, s.alpha, &result, Cp, Cn); break;
    case NU_SVC: run_nu_svc(problem, settings, s.alpha, &result); break;
    case ONE_CLASS: run_one_class(problem, settings, s.alpha, &result); break;
    case EPSILON_SVR: run_epsilon_svr(problem, settings, s.alpha, &result); break;
    case NU_SVR: run_nu_svr(problem, settings, s.alpha, &result); break;
    default: check_svm_settings(settings); break;
  }
  s.rho = result.rho;
  return s;
}

trained_svm* train_svm(const sample_set* problem, svm_settings* settings) {
  check_svm_settings(settings);
  if (problem->count < 1) fail_settings("Error: cannot train an SVM on an empty training set\n");
  trained_svm* model = new trained_svm();
  // The copy is taken before training, so a shrinking_warned set by run_c_svc appears in the
  // caller's record and not in the model's.
  model->settings = *settings;
  model->owns_vectors = false;
  if (is_classifier(settings->svm_type))
    train_classifier_model(model, problem, settings);
  else
    train_single_machine_model(model, problem, settings);
  return model;
}

// Must follow every shuffle made by training: a change to how the calibration draws has to be
// repeated here.
uint64_t train_svm_draws(const sample_set* problem, const svm_settings* settings) {
  if (!settings->probability_estimates || problem->count < 1) return 0;
  const uint64_t l = static_cast<uint64_t>(problem->count);
  if (settings->svm_type == EPSILON_SVR || settings->svm_type == NU_SVR) return l;
  if (!is_classifier(settings->svm_type)) return 0;
  // Pair (i, j) shuffles n_i + n_j samples; summed over all pairs of k
  // classes that is (k - 1) * l.
  const int k = group_by_label(*problem).nr_class;
  // Classes of 10, 20 and 30 samples make pairs of 30, 40 and 50, together 120 = 2 * 60. A single
  // class has no pairs and gives 0.
  return static_cast<uint64_t>(k - 1) * l;
}

// ---------------------------------------------------- probability models

sigmoid_params estimate_pair_sigmoid(const sample_set* problem, const svm_settings* settings, double Cp,
                                     double Cn) {
  const int nr_fold = 5;
  int l = problem->count;
  // The sigmoid is fitted to decision values of samples held out of training; values from a
  // machine trained on the same samples would be biased.
  fold_split split = shuffled_folds(l, nr_fold);
  std::vector<double> dec_values(l, 0.0);
  sub_problem train(l);

  for (int f = 0; f < nr_fold; ++f) {
    int begin = split.fold_start[f];
    int end = split.fold_start[f + 1];
    fill_training_part(train, problem, nullptr, split, f);
    int positives = 0, negatives = 0;
    for (int k = 0; k < train.set.count; ++k) (train.set.y[k] > 0 ? positives : negatives)++;

    // A training part with one sign missing cannot yield a two-class machine, so the held-out
    // samples get the constant +1 or -1 of the sign present, or 0 if the part is empty.
    if (positives == 0 || negatives == 0) {
      double value = positives == 0 && negatives == 0 ? 0 : positives > 0 ? 1 : -1;
      for (int k = begin; k < end; ++k) dec_values[split.perm[k]] = value;
      continue;
    }

    // The bytewise copy shares the caller's weight arrays, so both pointers must be replaced
    // before free_settings_arrays runs on `sub`.
    svm_settings sub = *settings;
    sub.probability_estimates = 0;
    // With C = 1 the weights themselves become the bounds: train_classifier_model computes 1 * Cp
    // for label +1 and 1 * Cn for label -1.
    sub.C = 1.0;
    sub.weight_count = 2;
    sub.weight_labels = alloc_array<int>(2, "subparam.weight_label");
    sub.weights = alloc_array<double>(2, "subparam.weight");
    sub.weight_labels[0] = +1;
    sub.weight_labels[1] = -1;
    sub.weights[0] = Cp;
    sub.weights[1] = Cn;
    trained_svm* model = train_svm(&train.set, &sub);
    for (int k = begin; k < end; ++k) {
      double value;
      decision_values(model, problem->x[split.perm[k]], &value);
      // The sign of a decision value refers to the class the model saw first, which depends on the
      // shuffle. Multiplying by that label, +1 or -1, makes positive values mean +1 in every fold.
      dec_values[split.perm[k]] = value * model->label[0];
    }
    free_trained_svm(model);
    free_settings_arrays(&sub);
  }
  return fit_sigmoid(l, dec_values.data(), problem->y);
}

// Fits P(+1 | f) = 1 / (1 + exp(A f + B)) by Newton's method with a backtracking line search. A
// label counts as positive when it is above 0.
sigmoid_params fit_sigmoid(int l, const double* f, const double* labels) {
  double prior1 = 0, prior0 = 0;
  for (int i = 0; i < l; ++i) (labels[i] > 0 ? prior1 : prior0) += 1;

  const int max_iter = 100;
  const double min_step = 1e-10;
  const double sigma = 1e-12;  // keeps the Hessian positive definite
  const double eps = 1e-5;
  // Targets are pulled in from 1 and 0 so that separable data does not drive A to infinity: 8
  // positives give 9 / 10 = 0.9 and 3 negatives give 1 / 5 = 0.2.
  const double hi_target = (prior1 + 1.0) / (prior1 + 2.0);
  const double lo_target = 1 / (prior0 + 2.0);
  std::vector<double> t(l);
  for (int i = 0; i < l; ++i) t[i] = labels[i] > 0 ? hi_target : lo_target;

  // The regularised negative log-likelihood, evaluated without overflow.
  auto objective = [&](double A, double B) {
    double value = 0;
    for (int i = 0; i < l; ++i) {
      double z = f[i] * A + B;
      // Both branches are the same function; choosing by the sign of z keeps the argument of exp
      // at or below 0.
      value += z >= 0 ? t[i] * z + std::log(1 + std::exp(-z)) : (t[i] - 1) * z + std::log(1 + std::exp(z));
    }
    return value;
  };

  sigmoid_params ab;
  ab.A = 0.0;
  // With A = 0 this B predicts the smoothed share of positives for every sample: 8 positives and 3
  // negatives give log(4 / 9), hence P = 9 / 13.
  ab.B = std::log((prior0 + 1.0) / (prior1 + 1.0));
  double fval = objective(ab.A, ab.B);

  int iter = 0;
  for (; iter < max_iter; ++iter) {
    double h11 = sigma, h22 = sigma, h21 = 0, g1 = 0, g2 = 0;
    for (int i = 0; i < l; ++i) {
      double z = f[i] * ab.A + ab.B;
      double P, q;
      // P and q = 1 - P are each computed directly, again with non-positive exponents, so neither
      // loses its precision by subtraction when the other is near 1.
      if (z >= 0) {
        P = std::exp(-z) / (1.0 + std::exp(-z));
        q = 1.0 / (1.0 + std::exp(-z));
      } else {
        P = 1.0 / (1.0 + std::exp(z));
        q = std::exp(z) / (1.0 + std::exp(z));
      }
      double d2 = P * q;
      h11 += f[i] * f[i] * d2;
      h22 += d2;
      h21 += f[i] * d2;
      double d1 = t[i] - P;
      g1 += f[i] * d1;
      g2 += d1;
    }
    if (std::fabs(g1) < eps && std::fabs(g2) < eps) break;

    // Solves the 2 by 2 Newton system in closed form. gd is the slope of the objective along the
    // step, negative for a descent direction.
    double det = h11 * h22 - h21 * h21;
    double dA = -(h22 * g1 - h21 * g2) / det;
    double dB = -(-h21 * g1 + h11 * g2) / det;
    double gd = g1 * dA + g2 * dB;

    double step = 1;
    while (step >= min_step) {
      double newA = ab.A + step * dA;
      double newB = ab.B + step * dB;
      double newf = objective(newA, newB);
      // Accepts a step only if the objective falls by at least a small fraction of what the slope
      // promises. Otherwise the step is halved, from 1 down to 2^-33, the last value not below
      // min_step.
      if (newf < fval + 0.0001 * step * gd) {
        ab.A = newA;
        ab.B = newB;
        fval = newf;
        break;
      }
      step = step / 2.0;
    }
    // An accepted step leaves the loop with step >= min_step, so this holds only when every trial
    // failed; A and B then keep their last accepted values.
    if (step < min_step) {
      print_info("Line search fails in two-class probability estimates\n");
      break;
    }
  }
  if (iter >= max_iter) print_info("Reaching maximal iterations in two-class probability estimates\n");
  return ab;
}

// Estimates the scale of the Laplace noise as the mean absolute cross-validation residual, taken a
// second time without outliers.
double estimate_laplace_scale(const sample_set* problem, const svm_settings* settings) {
  const int nr_fold = 5;
  int l = problem->count;
  svm_settings sub = *settings;
  // Needed to end the recursion: cross_validate trains regression models, and each would otherwise
  // call this function again.
  sub.probability_estimates = 0;
  std::vector<double> predicted(l);
  cross_validate(problem, &sub, nr_fold, predicted.data());

  double mae = 0;
  for (int i = 0; i < l; ++i) {
    // From here on `predicted` holds residuals, not predictions.
    predicted[i] = problem->y[i] - predicted[i];
    mae += std::fabs(predicted[i]);
  }
  mae /= l;
  // A Laplace distribution of scale mae has standard deviation √2 * mae, so the cut below lies
  // near 7.07 * mae. With 99 residuals of 1 and one of 101, the first mean is 2, the cut is about
  // 14.1, and the second mean is 1.
  double std_dev = std::sqrt(2 * mae * mae);
  int count = 0;
  mae = 0;
  for (int i = 0; i < l; ++i) {
    if (std::fabs(predicted[i]) > 5 * std_dev) continue;
    mae += std::fabs(predicted[i]);
    ++count;
  }
  // count cannot be 0 for finite residuals, since at least one is no larger than their mean.
  mae /= count;
  print_info(
      "Prob. model for test data: target value = predicted value + z,\nz: Laplace distribution "
      "e^(-|z|/sigma)/(2sigma),sigma= %g\n",
      mae);
  return mae;
}

// ------------------------------------------------------ cross-validation

void cross_validate_with_extra(const sample_set* problem, const sample_set* extra, svm_settings* settings,
                               int nr_fold, double* target) {
  check_svm_settings(settings);
  if (nr_fold < 1) fail_settings("Error: cross-validation needs at least one fold\n");
  int l = problem->count;
  bool classifier = is_classifier(settings->svm_type);
  // Stratified folds are used only for classifiers with fewer folds than samples.
  // cross_validation_draws repeats this choice and must change with it.
  fold_split split =
      classifier && nr_fold < l ? stratified_folds(*problem, nr_fold) : shuffled_folds(l, nr_fold);
  sub_problem train(l + (extra ? extra->count : 0));
  bool with_probability = settings->probability_estimates && classifier;

  for (int f = 0; f < nr_fold; ++f) {
    int begin = split.fold_start[f];
    int end = split.fold_start[f + 1];
    // The samples of `extra` join every training part but are never predicted, so target needs
    // room for problem->count values only.
    fill_training_part(train, problem, extra, split, f);
    trained_svm* model = train_svm(&train.set, settings);
    // Sized per fold, because a training part may lack some of the classes.
    std::vector<double> prob(with_probability ? model->nr_class : 0);
    for (int k = begin; k < end; ++k) {
      const sparse_feature* x = problem->x[split.perm[k]];
      target[split.perm[k]] = with_probability ? predict_with_probabilities(model, x, prob.data())
                                               : predict_label(model, x);
    }
    free_trained_svm(model);
  }
}

// Counts what cross_validate_with_extra would draw without training a machine, and moves the
// generator on by that amount, as the real run would.
uint64_t cross_validation_draws(const sample_set* problem, const sample_set* extra,
                                const svm_settings* settings, int nr_fold) {
  const int l = problem->count;
  if (nr_fold < 1 || l < 0) return 0;
  // Read before the split is made, because building the folds below draws from the generator
  // itself.
  const uint32_t start = random_state();
  // The split's own shuffle; calibration draws are added per fold, since they depend on how many
  // classes that training part holds.
  uint64_t draws = static_cast<uint64_t>(l);
  if (settings->probability_estimates) {
    // Which classes each training part holds follows from the split itself.
    const fold_split split = is_classifier(settings->svm_type) && nr_fold < l
                                 ? stratified_folds(*problem, nr_fold)
                                 : shuffled_folds(l, nr_fold);
    sub_problem train(l + (extra ? extra->count : 0));
    for (int f = 0; f < nr_fold; ++f) {
      fill_training_part(train, problem, extra, split, f);
      draws += train_svm_draws(&train.set, settings);
    }
  }
  // Going from the saved state counts the split's draws once, whether or not the folds were built
  // here.
  random_seed(random_advance(start, draws));
  return draws;
}

void cross_validate(const sample_set* problem, svm_settings* settings, int nr_fold, double* target) {
  cross_validate_with_extra(problem, nullptr, settings, nr_fold, target);
}
