/*
 * Groups sample positions by class with a counting sort and cuts shuffled positions into folds.
 * The stratified split shuffles inside each class's range of the grouping, then deals slices of
 * that range to the folds; the plain split shuffles all positions together. Both consume
 * random_draw(), so the order and number of draws decide the result.
 */
#include "data/folds.h"

#include <utility>

#include "data/random.h"

class_grouping group_by_label(const sample_set& set) {
  class_grouping g;
  g.label.reserve(16);
  g.count.reserve(16);
  std::vector<int> class_of(set.count);
  for (int i = 0; i < set.count; ++i) {
    int label = static_cast<int>(set.y[i]);
    int c = 0;
    while (c < g.nr_class && g.label[c] != label) ++c;
    if (c == g.nr_class) {
      g.label.push_back(label);
      g.count.push_back(0);
      ++g.nr_class;
    }
    ++g.count[c];
    class_of[i] = c;
  }
  g.start.assign(g.nr_class, 0);
  for (int c = 1; c < g.nr_class; ++c) g.start[c] = g.start[c - 1] + g.count[c - 1];
  g.perm.resize(set.count);
  // A copy, because the fill advances each class's position while g.start must keep the range
  // starts.
  std::vector<int> next = g.start;
  for (int i = 0; i < set.count; ++i) g.perm[next[class_of[i]]++] = i;
  return g;
}

namespace {

std::vector<int> starts_from_sizes(const std::vector<int>& size) {
  std::vector<int> start(size.size() + 1, 0);
  for (std::size_t f = 1; f <= size.size(); ++f) start[f] = start[f - 1] + size[f - 1];
  return start;
}

}  // namespace

fold_split stratified_folds(const sample_set& set, int nfold) {
  class_grouping g = group_by_label(set);
  std::vector<int> index = g.perm;
  for (int c = 0; c < g.nr_class; ++c) {
    for (int i = 0; i < g.count[c]; ++i) {
      // Takes one draw per sample, even for the last of a class, which can only swap with itself.
      int j = i + random_draw() % (g.count[c] - i);
      std::swap(index[g.start[c] + i], index[g.start[c] + j]);
    }
  }
  // Fold f of class c ends at bound(f + 1, c); in 64 bits, since f times a
  // class count passes the int range on large sets with many folds.
  auto bound = [&](int f, int c) { return static_cast<int>(static_cast<long long>(f) * g.count[c] / nfold); };
  std::vector<int> size(nfold, 0);
  // A class of 5 over 3 folds has bounds 0, 1, 3, 5, giving 1, 2 and 2 samples.
  for (int f = 0; f < nfold; ++f)
    for (int c = 0; c < g.nr_class; ++c) size[f] += bound(f + 1, c) - bound(f, c);

  fold_split split;
  split.fold_start = starts_from_sizes(size);
  split.perm.resize(set.count);
  // Leaves out the final entry, which is the total and not the start of a fold.
  std::vector<int> next(split.fold_start.begin(), split.fold_start.end() - 1);
  for (int c = 0; c < g.nr_class; ++c) {
    for (int f = 0; f < nfold; ++f) {
      const int begin = g.start[c] + bound(f, c);
      const int end = g.start[c] + bound(f + 1, c);
      for (int k = begin; k < end; ++k) split.perm[next[f]++] = index[k];
    }
  }
  return split;
}

fold_split shuffled_folds(int n, int nfold) {
  fold_split split;
  split.perm.resize(n);
  for (int i = 0; i < n; ++i) split.perm[i] = i;
  for (int i = 0; i < n; ++i) std::swap(split.perm[i], split.perm[i + random_draw() % (n - i)]);
  split.fold_start.resize(nfold + 1);
  // With n = 10 and nfold = 4 this gives 0, 2, 5, 7, 10.
  for (int f = 0; f <= nfold; ++f) split.fold_start[f] = static_cast<int>(static_cast<long long>(f) * n / nfold);
  return split;
}
