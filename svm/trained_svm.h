#pragma once
// One trained SVM and the engine's public operations on it.
#include <cstdint>
#include <cstdio>

#include "data/sample_set.h"
#include "data/svm_settings.h"

// One trained model. Plain record; every array is allocated by train_svm or
// svm_load_model2 and freed by free_trained_svm.
//
// Ownership: `SV` points into the training sample_set (or the model file's
// point table); the vectors are never copied, so each support vector still
// ends with the sentinel that carries its sample id. The problem must
// outlive the model. `settings` is a bytewise copy: its weight arrays are
// shared with the record they came from.
//
// Coefficient layout for classification: support vectors stand class by
// class in `label` order. For the pair (i, j), i < j, the coefficients of
// class i's vectors are in row j-1 at class i's positions, those of class
// j's vectors in row i at class j's positions. One-class and regression
// models have one row.
struct trained_svm {
  svm_settings settings;             // settings used for training
  int nr_class = 0;                  // classes; 2 for one-class and regression
  int total_sv = 0;                  // support vectors
  sparse_feature** SV = nullptr;     // total_sv support vectors (not owned unless owns_vectors)
  double** coefficients = nullptr;   // nr_class-1 rows of total_sv dual coefficients
  double* rho = nullptr;             // nr_class*(nr_class-1)/2 offsets
  double* probA = nullptr;           // per pair sigmoid slope; regression: Laplace scale; or null
  double* probB = nullptr;           // per pair sigmoid offset; or null
  int* label = nullptr;              // nr_class labels in order of first appearance; or null
  int* nr_sv = nullptr;              // support vectors per class; or null
  bool owns_vectors = false;         // whether free_trained_svm frees the vectors behind SV
};

// Trains a model on `problem` (count, y, x) with `settings`. Rejects, before
// training, settings the engine cannot run with (svm_type or kernel_type
// outside 0..4, a tolerance that is not positive): a message on standard
// error and exit status 1. May write settings.shrinking_warned.
trained_svm* train_svm(const sample_set* problem, svm_settings* settings);

// How many numbers train_svm(problem, settings) draws from the process-wide
// generator: the probability calibration shuffles every class pair's samples
// once (classifiers) or the whole set once (regression); nothing else draws.
// Parallel loops plan their generator streams with it.
uint64_t train_svm_draws(const sample_set* problem, const svm_settings* settings);

// Frees the model and its arrays; leaves the support vectors alone unless
// owns_vectors is set.
void free_trained_svm(trained_svm* model);

// New record (malloc_or_exit, label "param") with every field of `s` but
// shrinking_warned (false); the weight arrays are duplicated when
// weight_count > 0, absent otherwise. Release it with free_settings_arrays
// and std::free.
svm_settings* copy_settings(const svm_settings* s);
// Frees the two weight arrays of `s`.
void free_settings_arrays(svm_settings* s);

// Prediction.
void decision_values(const trained_svm* model, const sparse_feature* x, double* out);
double predict_label(const trained_svm* model, const sparse_feature* x);
double predict_with_probabilities(const trained_svm* model, const sparse_feature* x, double* prob);
int class_count(const trained_svm* model);
void copy_labels(const trained_svm* model, int* out);

// Model section: support vectors written as their sentinel index.
void write_svm_section(std::FILE* stream, const trained_svm* model);
// Reads one section; support-vector ids index `points->x`. Returns null
// after filling `failure` when the section does not read: the message is
// "Error n svm_load_model2\n" on standard output, preceded, for an unknown
// svm type, kernel name or key, by a note on standard error ("unknown svm
// type.", "unknown kernel function.", "unknown text in model file: [%s]"),
// with the stream left after the offending token. `stream_end` is the offset
// of the stream's end (-1 when unknown): a class or support-vector count
// whose values the rest of the stream cannot hold fails before anything is
// allocated for it. Gamma and coef0 must be finite, and every token must be
// ended by white space, so a file cut inside its last line fails.
struct read_failure;
trained_svm* read_svm_section(std::FILE* stream, const sample_set* points, long long stream_end,
                              read_failure* failure);
// The same read for callers without a failure record: a malformed section
// prints its message and ends the program with status 1; an unknown name or
// key prints its note and returns null, so that the caller decides (a model
// file fails as a whole). Null stream: null.
trained_svm* svm_load_model2(std::FILE* stream, const sample_set* points);
