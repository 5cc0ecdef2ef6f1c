/*
 * Reports degenerate classes of a training set through err_printf, comparing labels as exact
 * doubles and changing nothing. One function stops at the first differing label; the other tallies
 * each label's samples and removals in one pass, then compares the two counts.
 */
#include "tools/common/class_warnings.h"

#include <unordered_map>
#include <vector>

#include "data/task_output.h"

void warn_if_one_class(const sample_set& set) {
  if (set.count <= 0) return;
  for (int i = 1; i < set.count; ++i)
    if (set.y[i] != set.y[0]) return;
  err_printf("Warning: the training set holds one class only (label %.16g)\n", set.y[0]);
}

void warn_of_removed_classes(const sample_set& set, const char* removed) {
  struct tally {
    double label;
    int samples = 0;
    int removed = 0;
  };
  std::vector<tally> classes;  // in order of first appearance
  std::unordered_map<double, int> position;
  for (int i = 0; i < set.count; ++i) {
    // A label already seen keeps its old position.
    const auto found = position.emplace(set.y[i], static_cast<int>(classes.size()));
    if (found.second) classes.push_back({set.y[i]});
    tally& t = classes[found.first->second];
    ++t.samples;
    if (removed[i]) ++t.removed;
  }
  for (const tally& t : classes)
    if (t.removed == t.samples)
      err_printf("Warning: the edit removed every sample of class %.16g (%d samples)\n", t.label, t.samples);
}
