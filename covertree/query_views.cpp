#include "covertree/query_views.h"

#include "data/ordered_tasks.h"

query_views::query_views(cover_tree* owner, int n) : owner_(owner), views_(loop_threads(n)) {
  // Made here, on the owner's thread: the one shared write of a view.
  if (!views_.empty()) views_[0].reset(new_query_view(owner_));
}

query_views::~query_views() {
  for (const auto& view : views_)
    if (view) owner_->dist_count += view->dist_count;
}

cover_tree* query_views::here() {
  std::unique_ptr<cover_tree>& view = views_[task_thread()];
  if (!view) view.reset(new_query_view(owner_));
  return view.get();
}
