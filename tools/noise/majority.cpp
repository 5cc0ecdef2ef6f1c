/*
 * Tallies the neighbours' labels in two parallel vectors, then checks which labels reach the
 * highest count.
 */
#include "tools/noise/majority.h"

#include <algorithm>
#include <vector>

bool majority_agrees(const double* labels, int count, double label, bool conservative) {
  // Must return here: max_element on an empty tally would give an end iterator to dereference.
  if (count <= 0) return !conservative;

  // Distinct labels in order of first appearance, with their counts.
  std::vector<double> distinct;
  std::vector<int> counts;
  for (int i = 0; i < count; ++i) {
    const auto at = std::find(distinct.begin(), distinct.end(), labels[i]);
    if (at == distinct.end()) {
      distinct.push_back(labels[i]);
      counts.push_back(1);
    } else {
      ++counts[at - distinct.begin()];
    }
  }
  const int highest = *std::max_element(counts.begin(), counts.end());

  // A tie sets both flags: labels 1, 1, 2, 2 with label 1 accept when conservative, reject when
  // strict.
  bool label_is_top = false, other_is_top = false;
  for (std::size_t d = 0; d < distinct.size(); ++d) {
    if (counts[d] != highest) continue;
    if (distinct[d] == label)
      label_is_top = true;
    else
      other_is_top = true;
  }
  return conservative ? label_is_top : !other_is_top;
}
