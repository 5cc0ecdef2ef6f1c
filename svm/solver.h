#pragma once
// Sequential minimal optimisation of the dual
//   min ½ αᵀQα + pᵀα  subject to  yᵀα = const, 0 <= α_i <= C_i,
// with C_i = C_pos for y_i = +1 and C_neg for y_i = -1, and the nu variant
// with one equality per sign class.
#include "svm/q_matrix.h"

// Outcome of one solver run.
struct solver_result {
  double objective = 0;        // dual objective at the solution
  double rho = 0;              // offset of the decision function
  double upper_bound_pos = 0;  // C_pos
  double upper_bound_neg = 0;  // C_neg
  double r = 0;                // nu solver only: second offset
};

// Whether pair selection may take its AVX2 form on processors that have
// it (the default); tests turn it off to check the SSE2 form as well. Both
// choose the same pairs.
void allow_avx2_pair_selection(bool allow);

// Iterations after which a run of l variables that has not converged stops:
// max(10,000,000, 100 l). It then prints "\nWarning: the solver stopped after
// %lld iterations without converging\n" through print_info and keeps the
// solution reached.
long long max_solver_steps(int l);

// One run per object: construct, clear shrinking_warned, run, read it.
class Solver {
 public:
  Solver() = default;
  virtual ~Solver();
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

  // Solves the problem of l variables over Q from the feasible start
  // `alpha` (overwritten with the solution, caller order). p, y and alpha
  // are copied; nothing is kept after the return.
  void run(int l, QMatrix& Q, const double* p, const signed char* y, double* alpha, double C_pos,
           double C_neg, double tolerance, solver_result* result, int shrinking);

  // Set when a gradient rebuild found fewer than half the active variables
  // free; the run never clears it.
  bool shrinking_warned = false;

 protected:
  enum { LOWER_BOUND = 0, UPPER_BOUND = 1, FREE = 2 };

  // Chooses a violating pair; returns 1 when the stopping rule holds.
  virtual int select_pair(int& i, int& j);
  virtual double compute_rho();
  virtual void shrink();

  void swap_variables(int i, int j);
  double bound_of(int i) const { return y[i] > 0 ? C_pos : C_neg; }
  void update_bound_state(int i);
  bool is_upper(int i) const { return bound_state[i] == UPPER_BOUND; }
  bool is_lower(int i) const { return bound_state[i] == LOWER_BOUND; }
  bool is_free(int i) const { return bound_state[i] == FREE; }
  void rebuild_gradient();
  // Moves the variables for which can_shrink(t) holds behind the active
  // ones and shortens the active set.
  template <class Predicate>
  void compact_active_set(Predicate can_shrink);

  int active_count = 0;
  signed char* y = nullptr;
  double* gradient = nullptr;
  char* bound_state = nullptr;
  double* alpha = nullptr;
  QMatrix* Q = nullptr;
  const float* diagonal = nullptr;
  double tolerance = 0;
  double C_pos = 0;
  double C_neg = 0;
  double* linear_term = nullptr;
  int* caller_index = nullptr;
  double* gradient_bar = nullptr;
  int l = 0;
  bool gradient_rebuilt = false;
  // The first pass of the next pair selection, done by update_pair while
  // it writes the gradient; ready until the active set changes. Off for
  // selections that do not use it.
  bool first_pass_in_update = true;
  bool first_pass_ready = false;
  double next_Gmax = 0;
  int next_i = -1;

 private:
  void update_pair(int i, int j);
  void release();
};

// The nu formulations: the sum of α over each sign class is fixed. Its
// compute_rho also stores r in the result given at construction.
class Solver_NU : public Solver {
 public:
  explicit Solver_NU(solver_result* result) : result(result) { first_pass_in_update = false; }

 protected:
  int select_pair(int& i, int& j) override;
  double compute_rho() override;
  void shrink() override;

 private:
  solver_result* result;
};
