/*
 * Evaluates a trained model on one sparse vector. Every path starts from decision_values, which
 * sums weighted kernel values over the support vectors: one result for regression and one-class
 * models, one per pair of classes for classifiers. predict_label turns the pair results into
 * votes, while predict_with_probabilities maps them through fitted sigmoids and couples them into
 * one probability per class. Scratch arrays are allocated and freed within each call, so no state
 * is kept between predictions.
 */
#include "svm/prediction.h"

#include <cmath>
#include <cstdlib>

#include "data/alloc.h"
#include "data/kernel.h"
#include "data/print.h"
#include "svm/trained_svm.h"

namespace {

bool is_classifier(const trained_svm* model) {
  return model->settings.svm_type == C_SVC || model->settings.svm_type == NU_SVC;
}

int pair_count(int k) { return k * (k - 1) / 2; }

}  // namespace

// The caller supplies out: one double for a non-classifier, k(k-1)/2 for k classes, in the order
// (0,1), (0,2), ..., (1,2), the same order as rho, probA and probB.
void decision_values(const trained_svm* model, const sparse_feature* x, double* out) {
  const svm_settings& settings = model->settings;
  if (!is_classifier(model)) {
    const double* coef = model->coefficients[0];
    double sum = 0;
    for (int i = 0; i < model->total_sv; ++i) sum += coef[i] * pair_kernel(x, model->SV[i], settings);
    out[0] = sum - model->rho[0];
    return;
  }

  int k = model->nr_class;
  double* kvalue = alloc_array<double>(model->total_sv, "kvalue");
  // Each support vector takes part in k-1 pairs, so its kernel value is computed once and reused.
  for (int i = 0; i < model->total_sv; ++i) kvalue[i] = pair_kernel(x, model->SV[i], settings);
  int* start = alloc_array<int>(k, "start");
  start[0] = 0;
  // Support vectors are stored grouped by class: nr_sv of 3, 2, 4 gives starts 0, 3, 5.
  for (int c = 1; c < k; ++c) start[c] = start[c - 1] + model->nr_sv[c - 1];

  int p = 0;
  for (int i = 0; i < k; ++i) {
    for (int j = i + 1; j < k; ++j) {
      // A support vector has k-1 coefficients, one per opposing class with its own class left out.
      // Hence row j-1 for class i and row i for class j: pair (0,2) reads row 1 for class 0 and
      // row 0 for class 2.
      const double* coef_i = model->coefficients[j - 1];
      const double* coef_j = model->coefficients[i];
      double sum = 0;
      for (int s = start[i]; s < start[i] + model->nr_sv[i]; ++s) sum += coef_i[s] * kvalue[s];
      for (int s = start[j]; s < start[j] + model->nr_sv[j]; ++s) sum += coef_j[s] * kvalue[s];
      out[p] = sum - model->rho[p];
      ++p;
    }
  }
  std::free(kvalue);
  std::free(start);
}

double predict_label(const trained_svm* model, const sparse_feature* x) {
  if (!is_classifier(model)) {
    double v;
    decision_values(model, x, &v);
    // A value of exactly 0 counts as outside, -1.
    if (model->settings.svm_type == ONE_CLASS) return v > 0 ? 1 : -1;
    return v;
  }

  int k = model->nr_class;
  double* dec = alloc_array<double>(pair_count(k), "dec_values");
  decision_values(model, x, dec);
  int* votes = alloc_array<int>(k, "vote");
  for (int c = 0; c < k; ++c) votes[c] = 0;
  int p = 0;
  // p must advance in the pair order of decision_values; a value of 0 votes for j.
  for (int i = 0; i < k; ++i)
    for (int j = i + 1; j < k; ++j) ++votes[dec[p++] > 0 ? i : j];
  int winner = 0;
  // The strict comparison gives a tie to the class stored first.
  for (int c = 1; c < k; ++c)
    if (votes[c] > votes[winner]) winner = c;
  std::free(dec);
  std::free(votes);
  return model->label[winner];
}

double sigmoid_probability(double f, double A, double B) {
  double z = f * A + B;
  // The exponent is never positive in either branch: z = 800 gives 0 / 1 = 0 instead of inf.
  if (z >= 0) return std::exp(-z) / (1 + std::exp(-z));
  return 1 / (1 + std::exp(z));
}

// Minimises p'Qp with the p[t] summing to 1, by updating one coordinate at a time and rescaling.
void couple_pairwise_probabilities(int k, const double* r, double* p) {
  double* Q = alloc_array<double>(static_cast<size_t>(k) * k, "Q");
  double* Qp = alloc_array<double>(k, "Qp");
  for (int t = 0; t < k; ++t) {
    p[t] = 1.0 / k;
    double* row = Q + static_cast<size_t>(t) * k;
    row[t] = 0;
    for (int j = 0; j < t; ++j) {
      row[t] += r[j * k + t] * r[j * k + t];
      // Q is symmetric, and row j < t is already filled.
      row[j] = Q[static_cast<size_t>(j) * k + t];
    }
    for (int j = t + 1; j < k; ++j) {
      row[t] += r[j * k + t] * r[j * k + t];
      row[j] = -r[j * k + t] * r[t * k + j];
    }
  }

  const int max_iter = k > 100 ? k : 100;
  const double eps = 0.005 / k;
  int iter = 0;
  for (; iter < max_iter; ++iter) {
    double pQp = 0;
    for (int t = 0; t < k; ++t) {
      const double* row = Q + static_cast<size_t>(t) * k;
      Qp[t] = 0;
      for (int j = 0; j < k; ++j) Qp[t] += row[j] * p[j];
      pQp += p[t] * Qp[t];
    }
    double max_error = 0;
    // At the minimum every Qp[t] equals pQp, so the largest gap measures the error.
    for (int t = 0; t < k; ++t) max_error = std::fmax(max_error, std::fabs(Qp[t] - pQp));
    if (max_error < eps) break;

    for (int t = 0; t < k; ++t) {
      const double* row = Q + static_cast<size_t>(t) * k;
      double diff = (-Qp[t] + pQp) / row[t];
      p[t] += diff;
      // After the step the sum of p is 1 + diff. pQp, Qp and p are rescaled in place rather than
      // recomputed; pQp comes first because it needs the old Qp[t].
      pQp = (pQp + diff * (diff * row[t] + 2 * Qp[t])) / (1 + diff) / (1 + diff);
      for (int j = 0; j < k; ++j) {
        Qp[j] = (Qp[j] + diff * row[j]) / (1 + diff);
        p[j] /= 1 + diff;
      }
    }
  }
  if (iter >= max_iter) print_info("Exceeds max_iter in multiclass_prob\n");
  std::free(Q);
  std::free(Qp);
}

double predict_with_probabilities(const trained_svm* model, const sparse_feature* x, double* prob) {
  // On this path prob is left unwritten.
  if (!is_classifier(model) || model->probA == nullptr || model->probB == nullptr)
    return predict_label(model, x);

  int k = model->nr_class;
  double* dec = alloc_array<double>(pair_count(k), "dec_values");
  decision_values(model, x, dec);
  double* r = alloc_array<double>(static_cast<size_t>(k) * k, "pairwise_prob");
  const double min_prob = 1e-7;
  int p = 0;
  for (int i = 0; i < k; ++i) {
    r[i * k + i] = 0;
    for (int j = i + 1; j < k; ++j) {
      double v = sigmoid_probability(dec[p], model->probA[p], model->probB[p]);
      // Keeps both directions of a pair above zero, so the diagonal of Q that coupling divides by
      // stays positive.
      v = std::fmin(std::fmax(v, min_prob), 1 - min_prob);
      r[i * k + j] = v;
      r[j * k + i] = 1 - v;
      ++p;
    }
  }
  couple_pairwise_probabilities(k, r, prob);
  int best = 0;
  for (int c = 1; c < k; ++c)
    if (prob[c] > prob[best]) best = c;
  std::free(dec);
  std::free(r);
  return model->label[best];
}

int class_count(const trained_svm* model) { return model->nr_class; }

void copy_labels(const trained_svm* model, int* out) {
  if (model->label == nullptr) return;
  for (int c = 0; c < model->nr_class; ++c) out[c] = model->label[c];
}
