#pragma once
// Search states for a parallel loop of searches over one tree
// (ordered_tasks.h): one state per thread, made by that thread on its first
// search, so that the loop's searches share no buffer and no cache. Each
// starts with an empty cache: a search meets no distance that another
// thread's computed. A loop's task searches with its own query vector, which
// no later task of the loop searches again: the states keep the current
// query's distances only (cache_mode::per_query), so that a thread's state
// costs what one query touches rather than 16 bytes per node of the tree.
#include <cstdint>

#include "covertree/cover_tree.h"
#include "covertree/tree_search.h"
#include "data/ordered_tasks.h"

class thread_searches {
 public:
  // Room for the states of a loop of n tasks over `tree`, which must not
  // change while they exist.
  thread_searches(const cover_tree& tree, int n) : tree_(tree), states_(n) {}

  // The calling thread's state; made on first use.
  tree_search& here() {
    return states_.get([this] { return std::make_unique<tree_search>(tree_, cache_mode::per_query); });
  }

  // Distances computed by every state made so far.
  int64_t dist_count() const {
    int64_t total = 0;
    for (const auto& state : states_.made())
      if (state) total += state->dist_count;
    return total;
  }

 private:
  const cover_tree& tree_;
  per_thread<tree_search> states_;
};
