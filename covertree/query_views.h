#pragma once
// Query views for a parallel loop of searches over one tree (ordered_tasks.h):
// one view per thread, made by that thread on its first search, so that the
// loop's searches share no buffer and no cache. The views' distance counts
// are added to the owner's when the set is freed.
#include "covertree/cover_tree.h"
#include "data/ordered_tasks.h"

class query_views {
 public:
  // Room for the views of a loop of n tasks over `owner`.
  query_views(cover_tree* owner, int n);
  ~query_views();
  query_views(const query_views&) = delete;
  query_views& operator=(const query_views&) = delete;

  // The calling thread's view; made on first use.
  cover_tree* here();

 private:
  cover_tree* owner_;
  per_thread<cover_tree> views_;
};
