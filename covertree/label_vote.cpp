#include "covertree/label_vote.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "data/alloc.h"

double node_plurality_label(const ct_node* node, const double* labels) {
  const int m = node->point_count;
  const double first = labels[node->ind()[0]];
  if (m == 1) return first;

  // Distinct labels in order of first appearance, with their counts.
  auto* classes = alloc_array<double>(m, "classes");
  auto* labs = alloc_array<double>(m, "labs");
  auto* nlabs = alloc_array<int>(m, "nlabs");
  int distinct = 0;
  for (int j = 0; j < m; ++j) {
    labs[j] = labels[node->ind()[j]];
    // A run of equal labels needs no search among the classes.
    if (j > 0 && labs[j] == labs[j - 1]) continue;
    bool seen = false;
    for (int c = 0; c < distinct && !seen; ++c) seen = classes[c] == labs[j];
    if (!seen) classes[distinct++] = labs[j];
  }

  double answer = first;
  if (distinct > 1) {
    for (int c = 0; c < distinct; ++c) nlabs[c] = 0;
    for (int j = 0; j < m; ++j)
      for (int c = 0; c < distinct; ++c)
        if (labs[j] == classes[c]) {
          ++nlabs[c];
          break;
        }
    int best = 0;
    // The strict comparison keeps the earlier class on a tie: labels 3, 5, 5, 3 give counts 2 and
    // 2, and 3 wins.
    for (int c = 1; c < distinct; ++c)
      if (nlabs[c] > nlabs[best]) best = c;
    answer = classes[best];
  }
  std::free(classes);
  std::free(labs);
  std::free(nlabs);
  return answer;
}

double majority_label(const double* labels, int k) {
  if (k <= 0) return -1;
  // The distinct labels in order of first appearance with their counts: a
  // few in practice, so they live on the stack until they outgrow it.
  struct tally {
    double label;
    int count;
  };
  constexpr int kOnStack = 16;
  tally on_stack[kOnStack];
  std::vector<tally> on_heap;
  tally* tallies = on_stack;
  int distinct = 0;
  for (int j = 0; j < k; ++j) {
    int c = 0;
    while (c < distinct && tallies[c].label != labels[j]) ++c;
    if (c < distinct) {
      ++tallies[c].count;
      continue;
    }
    if (distinct == kOnStack && tallies == on_stack) {
      on_heap.resize(k);  // room for every label distinct
      std::copy(on_stack, on_stack + kOnStack, on_heap.begin());
      tallies = on_heap.data();
    }
    tallies[distinct++] = {labels[j], 1};
  }
  // The first strictly largest count: a tie goes to the label met first.
  int best = 0;
  for (int c = 1; c < distinct; ++c)
    if (tallies[c].count > tallies[best].count) best = c;
  return tallies[best].label;
}

double positive_count(const double* labels, int k) {
  int positives = 0;
  for (int j = 0; j < k; ++j)
    if (labels[j] == 1) ++positives;
  return positives;
}

int rank_candidates(tree_search& s, const node_set* set, int k) {
  if (set == nullptr || set->count <= 0 || k <= 0) return 0;
  const int n = set->count;
  neighbor_entry** records = neighbor_records(s, n);
  for (int i = 0; i < n; ++i) {
    records[i]->dist = candidate_distance(s, i);
    records[i]->pos = i;
    s.ranked_nodes[i] = set->s[i];
  }
  // Every node holds at least one point, so the k nearest points lie in the
  // k nearest nodes; the position breaks ties, keeping the set's order.
  const int m = std::min(k, n);
  std::partial_sort(records, records + m, records + n,
                    [](const neighbor_entry* a, const neighbor_entry* b) {
                      return a->dist < b->dist || (a->dist == b->dist && a->pos < b->pos);
                    });
  return m;
}

int nearest_candidate_labels(const cover_tree& ct, tree_search& s, const node_set* set, int k,
                             double* labels) {
  const double* y = ct.tree->prob->y;
  int taken = 0;
  return visit_nearest_points(s, set, k, [&](const ct_node* node, int t) {
    labels[taken++] = y[node->ind()[t]];
  });
}
