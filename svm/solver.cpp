#include "svm/solver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "data/alloc.h"
#include "data/print.h"
#include "svm/engine_counters.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Stands in for a curvature that is not positive, so that a step stays finite.
constexpr double MIN_CURVATURE = 1e-12;

// The step value of a candidate j: the decrease of the objective along the
// pair direction, -g²/a. Callers sum a from the float entries in double: a
// float sum of two diagonal entries can round distinct curvatures to one
// value and leave the choice to the tie rule.
inline double pair_gain(double g, double a) { return a > 0 ? -(g * g) / a : -(g * g) / MIN_CURVATURE; }

}  // namespace

Solver::~Solver() { release(); }

void Solver::release() {
  std::free(y);
  std::free(gradient);
  std::free(bound_state);
  std::free(alpha);
  std::free(linear_term);
  std::free(caller_index);
  std::free(gradient_bar);
  y = nullptr;
  gradient = nullptr;
  bound_state = nullptr;
  alpha = nullptr;
  linear_term = nullptr;
  caller_index = nullptr;
  gradient_bar = nullptr;
}

void Solver::update_bound_state(int i) {
  if (alpha[i] >= bound_of(i))
    bound_state[i] = UPPER_BOUND;
  else if (alpha[i] <= 0)
    bound_state[i] = LOWER_BOUND;
  else
    bound_state[i] = FREE;
}

void Solver::swap_variables(int i, int j) {
  Q->swap_variables(i, j);
  std::swap(y[i], y[j]);
  std::swap(gradient[i], gradient[j]);
  std::swap(bound_state[i], bound_state[j]);
  std::swap(alpha[i], alpha[j]);
  std::swap(linear_term[i], linear_term[j]);
  std::swap(caller_index[i], caller_index[j]);
  std::swap(gradient_bar[i], gradient_bar[j]);
}

void Solver::run(int l_in, QMatrix& Q_in, const double* p, const signed char* y_in, double* alpha_in,
                 double C_pos_in, double C_neg_in, double tolerance_in, solver_result* result, int shrinking) {
  l = l_in;
  Q = &Q_in;
  diagonal = Q->get_diagonal();
  linear_term = alloc_array<double>(l, "p");
  std::memcpy(linear_term, p, sizeof(double) * l);
  y = alloc_array<signed char>(l, "y");
  std::memcpy(y, y_in, l);
  alpha = alloc_array<double>(l, "alpha");
  std::memcpy(alpha, alpha_in, sizeof(double) * l);
  C_pos = C_pos_in;
  C_neg = C_neg_in;
  tolerance = tolerance_in;
  gradient_rebuilt = false;

  bound_state = alloc_array<char>(l, "alpha_status");
  for (int i = 0; i < l; ++i) update_bound_state(i);
  caller_index = alloc_array<int>(l, "active_set");
  for (int i = 0; i < l; ++i) caller_index[i] = i;
  active_count = l;

  gradient = alloc_array<double>(l, "G");
  gradient_bar = alloc_array<double>(l, "G_bar");
  for (int i = 0; i < l; ++i) {
    gradient[i] = linear_term[i];
    gradient_bar[i] = 0;
  }
  for (int i = 0; i < l; ++i) {
    if (is_lower(i)) continue;
    const float* Qi = Q->get_column(i, l);
    double alpha_i = alpha[i];
    for (int j = 0; j < l; ++j) gradient[j] += alpha_i * Qi[j];
    if (is_upper(i)) {
      double bound = bound_of(i);
      for (int j = 0; j < l; ++j) gradient_bar[j] += bound * Qi[j];
    }
  }

  const int period = std::min(l, 1000);
  int counter = period + 1;
  for (;;) {
    if (--counter == 0) {
      counter = period;
      if (shrinking) shrink();
      print_info(".");
    }
    int i, j;
    if (select_pair(i, j) != 0) {
      rebuild_gradient();
      active_count = l;
      print_info("*");
      if (select_pair(i, j) != 0) break;
      counter = 1;  // the next step shrinks at once
    }
    ++svm_counters.solver_steps;
    update_pair(i, j);
  }

  result->rho = compute_rho();
  double objective = 0;
  for (int i = 0; i < l; ++i) objective += alpha[i] * (gradient[i] + linear_term[i]);
  result->objective = objective / 2;
  for (int i = 0; i < l; ++i) alpha_in[caller_index[i]] = alpha[i];
  result->upper_bound_pos = C_pos;
  result->upper_bound_neg = C_neg;
  release();
  Q = nullptr;
  diagonal = nullptr;
}

void Solver::update_pair(int i, int j) {
  const float* Qi = Q->get_column(i, active_count);
  const float* Qj = Q->get_column(j, active_count);
  double Ci = bound_of(i);
  double Cj = bound_of(j);
  double old_alpha_i = alpha[i];
  double old_alpha_j = alpha[j];
  double& ai = alpha[i];
  double& aj = alpha[j];

  if (y[i] != y[j]) {
    double a = static_cast<double>(Qi[i]) + Qj[j] + 2.0 * Qi[j];
    if (a <= 0) a = MIN_CURVATURE;
    double delta = (-gradient[i] - gradient[j]) / a;
    double diff = ai - aj;
    ai += delta;
    aj += delta;
    if (diff > 0) {
      if (aj < 0) {
        aj = 0;
        ai = diff;
      }
    } else if (ai < 0) {
      ai = 0;
      aj = -diff;
    }
    if (diff > Ci - Cj) {
      if (ai > Ci) {
        ai = Ci;
        aj = Ci - diff;
      }
    } else if (aj > Cj) {
      aj = Cj;
      ai = Cj + diff;
    }
  } else {
    double a = static_cast<double>(Qi[i]) + Qj[j] - 2.0 * Qi[j];
    if (a <= 0) a = MIN_CURVATURE;
    double delta = (gradient[i] - gradient[j]) / a;
    double sum = ai + aj;
    ai -= delta;
    aj += delta;
    if (sum > Ci) {
      if (ai > Ci) {
        ai = Ci;
        aj = sum - Ci;
      }
    } else if (aj < 0) {
      aj = 0;
      ai = sum;
    }
    if (sum > Cj) {
      if (aj > Cj) {
        aj = Cj;
        ai = sum - Cj;
      }
    } else if (ai < 0) {
      ai = 0;
      aj = sum;
    }
  }

  double delta_i = ai - old_alpha_i;
  double delta_j = aj - old_alpha_j;
  for (int k = 0; k < active_count; ++k) gradient[k] += Qi[k] * delta_i + Qj[k] * delta_j;

  bool was_upper_i = is_upper(i);
  bool was_upper_j = is_upper(j);
  update_bound_state(i);
  update_bound_state(j);
  if (was_upper_i != is_upper(i)) {
    const float* column = Q->get_column(i, l);
    double step = was_upper_i ? -Ci : Ci;
    for (int k = 0; k < l; ++k) gradient_bar[k] += step * column[k];
  }
  if (was_upper_j != is_upper(j)) {
    const float* column = Q->get_column(j, l);
    double step = was_upper_j ? -Cj : Cj;
    for (int k = 0; k < l; ++k) gradient_bar[k] += step * column[k];
  }
}

void Solver::rebuild_gradient() {
  if (active_count == l) return;
  for (int j = active_count; j < l; ++j) gradient[j] = gradient_bar[j] + linear_term[j];
  int nr_free = 0;
  for (int j = 0; j < active_count; ++j)
    if (is_free(j)) ++nr_free;
  if (2 * nr_free < active_count) {
    print_info(" Warning: using -h 0 may be faster ");
    shrinking_warned = true;
  }
  // Pick the loop order that fetches the shorter total of column entries.
  if (static_cast<long long>(nr_free) * l > 2LL * active_count * (l - active_count)) {
    for (int i = active_count; i < l; ++i) {
      const float* Qi = Q->get_column(i, active_count);
      for (int j = 0; j < active_count; ++j)
        if (is_free(j)) gradient[i] += alpha[j] * Qi[j];
    }
  } else {
    for (int i = 0; i < active_count; ++i) {
      if (!is_free(i)) continue;
      const float* Qi = Q->get_column(i, l);
      double alpha_i = alpha[i];
      for (int j = active_count; j < l; ++j) gradient[j] += alpha_i * Qi[j];
    }
  }
}

// Both passes are written without branches on the data: which variables
// qualify depends on their bound states and gradients, and a mispredicted
// branch per variable cost more than the arithmetic. A variable of label -1
// enters through its negated gradient, which is exact, so every value and
// every comparison is the one of the per-label formulas; among equal values
// the last variable wins, as the >= and <= of a running scan give.
int Solver::select_pair(int& out_i, int& out_j) {
  // i: the largest -y_t G_t over the variables that can move up (I_up).
  double Gmax = -INF;
  int i = -1;
  for (int t = 0; t < active_count; ++t) {
    const bool pos = y[t] == +1;
    const double v = pos ? -gradient[t] : gradient[t];
    const bool up = pos ? !is_upper(t) : !is_lower(t);
    const bool take = up & (v >= Gmax);
    Gmax = take ? v : Gmax;
    i = take ? t : i;
  }

  double Gmax2 = -INF;
  int j = -1;
  if (i == -1) {
    for (int t = 0; t < active_count; ++t) {
      const bool pos = y[t] == +1;
      const double yg = pos ? gradient[t] : -gradient[t];
      const bool low = pos ? !is_lower(t) : !is_upper(t);
      Gmax2 = (low & (yg >= Gmax2)) ? yg : Gmax2;
    }
  } else {
    // j: the steepest second-order decrease over the variables that can
    // move down (I_low), among those that violate the pair condition.
    const float* Qi = Q->get_column(i, active_count);
    const double Qii = Qi[i];
    const double two_yi = 2.0 * y[i];
    double obj_min = INF;
    for (int t = 0; t < active_count; ++t) {
      const bool pos = y[t] == +1;
      const double yg = pos ? gradient[t] : -gradient[t];
      const bool low = pos ? !is_lower(t) : !is_upper(t);
      Gmax2 = (low & (yg >= Gmax2)) ? yg : Gmax2;
      const double g = Gmax + yg;
      const double cross = two_yi * Qi[t];
      const double a = (Qii + diagonal[t]) - (pos ? cross : -cross);
      const double value = -(g * g) / (a > 0 ? a : MIN_CURVATURE);
      const bool take = low & (g > 0) & (value <= obj_min);
      obj_min = take ? value : obj_min;
      j = take ? t : j;
    }
  }

  if (Gmax + Gmax2 < tolerance) return 1;
  out_i = i;
  out_j = j;
  return 0;
}

template <class Predicate>
void Solver::compact_active_set(Predicate can_shrink) {
  for (int t = 0; t < active_count; ++t) {
    if (!can_shrink(t)) continue;
    --active_count;
    while (active_count > t) {
      if (!can_shrink(active_count)) {
        swap_variables(t, active_count);
        break;
      }
      --active_count;
    }
  }
}

void Solver::shrink() {
  double Gmax1 = -INF;  // largest violation in the increasing direction
  double Gmax2 = -INF;  // largest violation in the decreasing direction
  for (int t = 0; t < active_count; ++t) {
    if (y[t] == +1) {
      if (!is_upper(t)) Gmax1 = std::max(Gmax1, -gradient[t]);
      if (!is_lower(t)) Gmax2 = std::max(Gmax2, gradient[t]);
    } else {
      if (!is_upper(t)) Gmax2 = std::max(Gmax2, -gradient[t]);
      if (!is_lower(t)) Gmax1 = std::max(Gmax1, gradient[t]);
    }
  }

  if (!gradient_rebuilt && Gmax1 + Gmax2 <= tolerance * 10) {
    gradient_rebuilt = true;
    rebuild_gradient();
    active_count = l;
    print_info("*");
  }

  compact_active_set([&](int t) {
    if (is_upper(t)) return y[t] == +1 ? -gradient[t] > Gmax1 : -gradient[t] > Gmax2;
    if (is_lower(t)) return y[t] == +1 ? gradient[t] > Gmax2 : gradient[t] > Gmax1;
    return false;
  });
}

double Solver::compute_rho() {
  double ub = INF, lb = -INF, sum_free = 0;
  int nr_free = 0;
  for (int t = 0; t < active_count; ++t) {
    double yG = y[t] * gradient[t];
    if (is_upper(t)) {
      if (y[t] == -1)
        ub = std::min(ub, yG);
      else
        lb = std::max(lb, yG);
    } else if (is_lower(t)) {
      if (y[t] == +1)
        ub = std::min(ub, yG);
      else
        lb = std::max(lb, yG);
    } else {
      ++nr_free;
      sum_free += yG;
    }
  }
  return nr_free > 0 ? sum_free / nr_free : (ub + lb) / 2;
}

// -------------------------------------------------------------- Solver_NU

int Solver_NU::select_pair(int& out_i, int& out_j) {
  double Gmaxp = -INF, Gmaxp2 = -INF, Gmaxn = -INF, Gmaxn2 = -INF;
  int ip = -1, in = -1;
  for (int t = 0; t < active_count; ++t) {
    if (y[t] == +1) {
      if (!is_upper(t) && -gradient[t] >= Gmaxp) {
        Gmaxp = -gradient[t];
        ip = t;
      }
    } else if (!is_lower(t) && gradient[t] >= Gmaxn) {
      Gmaxn = gradient[t];
      in = t;
    }
  }

  const float* Qip = ip != -1 ? Q->get_column(ip, active_count) : nullptr;
  const float* Qin = in != -1 ? Q->get_column(in, active_count) : nullptr;
  double obj_min = INF;
  int j = -1;
  for (int t = 0; t < active_count; ++t) {
    if (y[t] == +1) {
      if (is_lower(t)) continue;
      if (gradient[t] >= Gmaxp2) Gmaxp2 = gradient[t];
      double g = Gmaxp + gradient[t];
      if (g > 0) {
        double a = static_cast<double>(Qip[ip]) + diagonal[t] - 2.0 * Qip[t];
        double value = pair_gain(g, a);
        if (value <= obj_min) {
          obj_min = value;
          j = t;
        }
      }
    } else {
      if (is_upper(t)) continue;
      if (-gradient[t] >= Gmaxn2) Gmaxn2 = -gradient[t];
      double g = Gmaxn - gradient[t];
      if (g > 0) {
        double a = static_cast<double>(Qin[in]) + diagonal[t] - 2.0 * Qin[t];
        double value = pair_gain(g, a);
        if (value <= obj_min) {
          obj_min = value;
          j = t;
        }
      }
    }
  }

  if (std::max(Gmaxp + Gmaxp2, Gmaxn + Gmaxn2) < tolerance) return 1;
  out_i = y[j] == +1 ? ip : in;
  out_j = j;
  return 0;
}

void Solver_NU::shrink() {
  double Gmax1 = -INF;  // -G over positives not at the upper bound
  double Gmax2 = -INF;  // G over positives not at the lower bound
  double Gmax3 = -INF;  // G over negatives not at the lower bound
  double Gmax4 = -INF;  // -G over negatives not at the upper bound
  for (int t = 0; t < active_count; ++t) {
    if (y[t] == +1) {
      if (!is_upper(t)) Gmax1 = std::max(Gmax1, -gradient[t]);
      if (!is_lower(t)) Gmax2 = std::max(Gmax2, gradient[t]);
    } else {
      if (!is_lower(t)) Gmax3 = std::max(Gmax3, gradient[t]);
      if (!is_upper(t)) Gmax4 = std::max(Gmax4, -gradient[t]);
    }
  }

  if (!gradient_rebuilt && std::max(Gmax1 + Gmax2, Gmax3 + Gmax4) <= tolerance * 10) {
    gradient_rebuilt = true;
    rebuild_gradient();
    active_count = l;
  }

  compact_active_set([&](int t) {
    if (is_upper(t)) return y[t] == +1 ? -gradient[t] > Gmax1 : -gradient[t] > Gmax4;
    if (is_lower(t)) return y[t] == +1 ? gradient[t] > Gmax2 : gradient[t] > Gmax3;
    return false;
  });
}

double Solver_NU::compute_rho() {
  double ub1 = INF, lb1 = -INF, sum1 = 0;
  double ub2 = INF, lb2 = -INF, sum2 = 0;
  int nr_free1 = 0, nr_free2 = 0;
  for (int t = 0; t < active_count; ++t) {
    double g = gradient[t];
    if (y[t] == +1) {
      if (is_upper(t))
        lb1 = std::max(lb1, g);
      else if (is_lower(t))
        ub1 = std::min(ub1, g);
      else {
        ++nr_free1;
        sum1 += g;
      }
    } else {
      if (is_upper(t))
        lb2 = std::max(lb2, g);
      else if (is_lower(t))
        ub2 = std::min(ub2, g);
      else {
        ++nr_free2;
        sum2 += g;
      }
    }
  }
  double r1 = nr_free1 > 0 ? sum1 / nr_free1 : (ub1 + lb1) / 2;
  double r2 = nr_free2 > 0 ? sum2 / nr_free2 : (ub2 + lb2) / 2;
  result->r = (r1 + r2) / 2;
  return (r1 - r2) / 2;
}
