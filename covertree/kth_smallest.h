#pragma once
// The k-th smallest of a level's distances, the one value a k-nearest
// search level needs from them.

// The k-th smallest (1 <= k <= n) of d[0..n), the value std::nth_element
// leaves at position k - 1 of a copy of them. `work` has room for n values;
// d is not changed.
double kth_smallest(const double* d, int n, int k, double* work);
