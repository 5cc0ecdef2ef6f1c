#pragma once
// The SVM parameter record, shared by the kernels (data/), the SVM engine
// (svm/) and every tool's option parser.

enum svm_type_code { C_SVC = 0, NU_SVC = 1, ONE_CLASS = 2, EPSILON_SVR = 3, NU_SVR = 4 };
enum kernel_type_code { LINEAR = 0, POLY = 1, RBF = 2, SIGMOID = 3, PRECOMPUTED = 4 };

// Plain record, copied bytewise into every trained model and into the
// sub-settings of internal cross-validations. A bytewise copy shares the
// weight arrays; copy_settings (svm/) duplicates them. The arrays belong to
// the record that allocated them. Defaults shown are those of the training
// tool; each tool's option reader sets its own.
struct svm_settings {
  int svm_type = C_SVC;            // svm_type_code
  int kernel_type = RBF;           // kernel_type_code
  int degree = 3;                  // polynomial degree
  double gamma = -0.5;             // kernel gamma; negative: estimate locally,
                                   // its magnitude being the distance quantile
  double coef0 = 0;                // constant of the polynomial and sigmoid kernels
  double cache_mb = 200;           // kernel cache budget in megabytes
  double tolerance = 0.001;        // solver stopping tolerance
  double C = 100;                  // cost of C-SVC, epsilon-SVR and nu-SVR
  int weight_count = 0;            // number of per-class weights
  int* weight_labels = nullptr;    // class label of each weight (or null)
  double* weights = nullptr;       // factor applied to C for that class (or null)
  double nu = 0.5;                 // nu of nu-SVC, one-class and nu-SVR
  double svr_epsilon = 0.1;        // half-width of the epsilon-SVR insensitive zone
  int shrinking = 1;               // non-zero: the solver shrinks
  int probability_estimates = 0;   // non-zero: train probability models
  bool shrinking_warned = false;   // set by each C-SVC solver run; never read by the engine
};
