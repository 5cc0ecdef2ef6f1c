#pragma once
// Training internals of the SVM engine: one machine per class pair, the five
// dual formulations, probability calibration and the engine's own
// cross-validations. train_svm (trained_svm.h) is the usual entry point.
#include <cstdint>

#include "data/sample_set.h"
#include "data/svm_settings.h"
#include "svm/solver.h"

// The solution of one machine: alpha has one entry per training sample of
// the machine (owned, freed with std::free) and rho its offset.
struct pair_solution {
  double* alpha = nullptr;
  double rho = 0;
};

// Ends the program (message on standard error, status 1) when `settings`
// cannot be trained with: svm_type or kernel_type outside 0..4, or a
// tolerance that is not positive.
void check_svm_settings(const svm_settings* settings);

// Solves the formulation of settings->svm_type on `problem`. Cp and Cn are
// the bounds of the positive and negative samples (C-SVC only).
pair_solution train_one_machine(const sample_set* problem, svm_settings* settings, double Cp, double Cn);

// The five formulations. Each fills alpha[0 .. l-1] (signed coefficients)
// and `result`. run_c_svc writes settings->shrinking_warned.
void run_c_svc(const sample_set* problem, svm_settings* settings, double* alpha, solver_result* result,
               double Cp, double Cn);
void run_nu_svc(const sample_set* problem, const svm_settings* settings, double* alpha, solver_result* result);
void run_one_class(const sample_set* problem, const svm_settings* settings, double* alpha, solver_result* result);
void run_epsilon_svr(const sample_set* problem, const svm_settings* settings, double* alpha,
                     solver_result* result);
void run_nu_svr(const sample_set* problem, const svm_settings* settings, double* alpha, solver_result* result);

// Sigmoid parameters of one class pair (labels > 0 positive) from the
// decision values of an internal 5-fold cross-validation.
struct sigmoid_params {
  double A = 0;
  double B = 0;
};
sigmoid_params estimate_pair_sigmoid(const sample_set* problem, const svm_settings* settings, double Cp,
                                     double Cn);
// Fits P(y = 1 | f) = 1 / (1 + exp(A f + B)) to l decision values `f` with
// labels `labels` (> 0 positive) by Newton's method on regularised targets.
sigmoid_params fit_sigmoid(int l, const double* f, const double* labels);

// Scale of the Laplace distribution of the regression residuals, from an
// internal 5-fold cross-validation.
double estimate_laplace_scale(const sample_set* problem, const svm_settings* settings);

// n-fold cross-validation: target[i] receives the prediction for sample i
// of `problem` by a model trained on the other folds. Classifiers with
// probability_estimates predict through the probability models.
void cross_validate(const sample_set* problem, svm_settings* settings, int nr_fold, double* target);
// The same, with every training fold extended by all samples of `extra`;
// only the samples of `problem` are split and predicted.
void cross_validate_with_extra(const sample_set* problem, const sample_set* extra, svm_settings* settings,
                               int nr_fold, double* target);
// The draws cross_validate_with_extra takes with these arguments, started
// from the generator's current state: the fold split, then every fold's
// training. Replays the split when the trainings' draws depend on it
// (probability estimates), and leaves the generator where the
// cross-validation would. For planning parallel loops; trains nothing.
uint64_t cross_validation_draws(const sample_set* problem, const sample_set* extra,
                                const svm_settings* settings, int nr_fold);
