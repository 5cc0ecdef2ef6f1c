#include "covertree/query_views.h"

#include <memory>

query_views::query_views(cover_tree* owner, int n) : owner_(owner), views_(n) {
  // The first view is made here, on the owner's thread: it does the one
  // shared write a view makes.
  here();
}

query_views::~query_views() {
  for (const auto& view : views_.made())
    if (view) owner_->dist_count += view->dist_count;
}

cover_tree* query_views::here() {
  return &views_.get([this] { return std::unique_ptr<cover_tree>(new_query_view(owner_)); });
}
