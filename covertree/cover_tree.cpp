/*
 * Builds and tears down the cover tree object and makes the per-thread views that search it. An
 * owner starts with a powers table and two empty node sets; the tree, pool and models are attached
 * to it later by other code. A view copies the owner's pointers and settings but allocates its own
 * Q, Qim1 and distance cache. The destructor serves both kinds, using view_of to stop before
 * shared memory, so views must be deleted while their owner is still alive.
 */
#include "covertree/cover_tree.h"

#include <cstdio>
#include <cstdlib>

#include "covertree/node_pool.h"
#include "data/alloc.h"

cover_tree::cover_tree(svm_settings* param_, int PEN_, int retrieval_mode_, bool silent_)
    : param(param_), silent(silent_), retrieval_mode(retrieval_mode_) {
  if (!silent) std::printf("\n--- INIT CT          ---\n");
  // PEN_ reaches the object only through this call, so the report of BASE, PEN and pows[0] has to
  // follow it.
  compute_powers(this, PEN_);
  if (!silent) {
    std::printf("BASE %f, PEN %d\n", BASE, PEN);
    std::printf("MIN DIST %g \n", pows[0]);
  }
  Q = alloc_array<node_set>(1, "Q");
  Q->s = nullptr;
  Q->count = Q->capacity = 0;
  Qim1 = alloc_array<node_set>(1, "Qim1");
  Qim1->s = nullptr;
  Qim1->count = Qim1->capacity = 0;
  if (!silent) std::printf("--- ---------------  ---\n");
}

cover_tree::cover_tree(const cover_tree* owner)
    : tree(owner->tree),
      pr_prob(owner->pr_prob),
      param(owner->param),
      seed(owner->seed),
      l_probs(owner->l_probs),
      local_models(owner->local_models),
      silent(owner->silent),
      K(owner->K),
      KP(owner->KP),
      retrieval_mode(owner->retrieval_mode),
      BASE(owner->BASE),
      PEN(owner->PEN),
      n_local_probs(owner->n_local_probs),
      reps(owner->reps),
      pows(owner->pows),
      nodes(owner->nodes),
      pool_used(owner->pool_used),
      pows_count(owner->pows_count),
      view_of(owner) {
  Q = alloc_array<node_set>(1, "Q");
  Q->s = nullptr;
  Q->count = Q->capacity = 0;
  Qim1 = alloc_array<node_set>(1, "Qim1");
  Qim1->s = nullptr;
  Qim1->count = Qim1->capacity = 0;
  // Node ids index the cache, so it is sized by the nodes handed out at this moment; an empty pool
  // still gets one entry.
  const int n = pool_used > 0 ? pool_used : 1;
  cache_dist = alloc_array<double>(n, "cache_dist");
  cache_vec = alloc_array<const sparse_feature*>(n, "cache_vec");
  // Only the vectors need clearing: a null here marks the entry empty, so cache_dist is not read
  // before it is written.
  for (int i = 0; i < n; ++i) cache_vec[i] = nullptr;
  child_index = owner->child_index;
  child_rows = owner->child_rows;
  dense_width = owner->dense_width;
}

cover_tree* new_query_view(cover_tree* owner) {
  // The one write a search makes to a shared node, done by the first view
  // (made on the owner's thread), so that later views and their searches
  // find it done and only read it.
  if (owner->tree != nullptr && owner->tree->tmp_root != nullptr &&
      owner->tree->tmp_root->count > 0 && owner->tree->tmp_root->s[0]->parent_dist != 0)
    owner->tree->tmp_root->s[0]->parent_dist = 0;
  return new cover_tree(static_cast<const cover_tree*>(owner));
}

namespace {

// Frees the arrays and the record but not the vectors that x points to; a caller owning those
// frees them first.
void free_sample_set(sample_set* set) {
  if (set == nullptr) return;
  std::free(set->y);
  std::free(set->x);
  std::free(set->k_rank);
  std::free(set->lpm_ind);
  std::free(set);
}

}  // namespace

void release_local_problem(cover_tree* ct, int p) {
  local_problem* pr = ct->l_probs[p];
  if (pr == nullptr) return;
  std::free(pr->ids);
  std::free(pr);
  ct->l_probs[p] = nullptr;
}

cover_tree::~cover_tree() {
  free_node_set(Q);
  free_node_set(Qim1);
  std::free(neighbors);
  std::free(neighbor_store);
  std::free(nodes2);
  std::free(q_dist);
  std::free(scratch.select);
  std::free(cache_dist);
  std::free(cache_vec);
  // A view owns its buffers and cache only.
  if (view_of != nullptr) return;
  std::free(child_index);
  std::free(child_rows);
  if (tree != nullptr) {
    free_node_set(tree->tmp_root);
    free_node_set(tree->root);
    free_sample_set(tree->prob);
    std::free(tree);
  }
  // Runs to pool_size, not pool_used, and before the blocks go, because the nodes being read live
  // inside them.
  for (int i = 0; i < pool_size; ++i) {
    free_points(nodes[i]);
    free_children(nodes[i]);
  }
  // Blocks are freed by their allocated address, since the first node may start past it for
  // 64-byte alignment.
  for (int b = 0; b < node_block_count; ++b) std::free(node_blocks[b]);
  std::free(node_blocks);
  std::free(nodes);
  std::free(pows);

  for (int i = 0; i < n_local_probs; ++i) {
    if (l_probs != nullptr) release_local_problem(this, i);
    if (local_models != nullptr && local_models[i] != nullptr) free_trained_svm(local_models[i]);
  }
  std::free(l_probs);
  std::free(local_models);
  for (int i = 0; i < arr_capacity; ++i)
    if (arr != nullptr) std::free(arr[i]);
  std::free(arr);
  std::free(ddd);

  // The model file's vectors are referenced by the models freed above and
  // by the point table; they go last.
  if (pr_prob != nullptr) {
    for (int i = 0; i < pr_prob->count; ++i)
      if (pr_prob->x != nullptr) std::free(pr_prob->x[i]);
    free_sample_set(pr_prob);
  }
}
