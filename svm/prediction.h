#pragma once
// Probability helpers of SVM prediction (the model-level routines are in
// trained_svm.h).

// 1 / (1 + exp(f A + B)), computed without overflow.
double sigmoid_probability(double f, double A, double B);

// Class probabilities p[0 .. k-1] from the k x k pairwise probabilities
// r[i][j] (probability of i against j; r[j][i] = 1 - r[i][j]) by pairwise
// coupling. r is row-major: r[i * k + j].
void couple_pairwise_probabilities(int k, const double* r, double* p);
