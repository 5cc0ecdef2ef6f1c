/*
 * Predicts every held-out point of every fold, for every grid cell, with an SVM trained on that
 * point's neighbourhood. Each fold builds one tree over its training part, tries a scan of the
 * leaves for the largest K, and then runs one task per held-out point. A task walks the K blocks,
 * finds one neighbourhood per block and trains one model per cell on it. Results are gathered by
 * cell and dataset position, and the fold's tree and arrays are released before the next fold
 * starts.
 */
#include "tools/knnsvm/cross_validation.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "covertree/cover_tree.h"
#include "covertree/leaf_scan.h"
#include "covertree/queries.h"
#include "covertree/thread_searches.h"
#include "data/ordered_tasks.h"
#include "data/print.h"
#include "local/cross_validation.h"
#include "local/gamma.h"
#include "local/local_machine.h"
#include "svm/trained_svm.h"

namespace {

// Frees the two arrays and the record, but not the vectors that x points at. p must not be null.
void free_neighbourhood(sample_set* p) {
  std::free(p->x);
  std::free(p->y);
  std::free(p);
}

// The cells of one K: cells[first .. first + count - 1].
struct k_block {
  int first;
  int count;
};

// Only adjacent cells with equal K are joined: K values 1, 1, 5, 5, 5 give blocks {0, 2} and {2,
// 3}. An order such as 1, 5, 1 gives three blocks, which repeats a search but changes no cell's K.
std::vector<k_block> blocks_by_k(const std::vector<grid_cell>& cells) {
  std::vector<k_block> blocks;
  for (int i = 0; i < static_cast<int>(cells.size()); ++i) {
    if (blocks.empty() || cells[blocks.back().first].K != cells[i].K)
      blocks.push_back({i, 0});
    // A new block opens with count 0, so its first cell is counted here like the others.
    ++blocks.back().count;
  }
  return blocks;
}

// Predicts x for every cell of one K block from its neighbourhood in ct
// (searched with `search`), into out[cell].
// `leaves`: x's nearest leaves as a scan ranked them for the largest K
// (found of them; -1 without), used where they decide the neighbourhood.
void classify_for_block(const cover_tree& ct, tree_search& search, model_selector* selector, const svm_settings& settings,
                        const std::vector<grid_cell>& cells, k_block block, sparse_feature* x,
                        const std::vector<scanned_leaf>& leaves, int found, std::vector<double>* out) {
  const int K = cells[block.first].K;
  sample_set* nb = found >= 0 ? nearest_points_of_leaves(ct, x, K, 1, leaves.data(), found) : nullptr;
  // Null means that there was no scan result or that its leaves do not settle the neighbourhood
  // for this K; the tree search then supplies it.
  if (nb == nullptr) nb = nearest_points(ct, search, x, K, 1);
  for (int i = block.first; i < block.first + block.count; ++i) {
    // A fresh copy per cell keeps one cell's estimated gamma out of the next cell's training.
    svm_settings s = settings;
    s.C = cells[i].C;
    s.gamma = cells[i].gamma;
    // A cell gamma of -0.5 becomes quantile 0.5 of this neighbourhood, so the estimate differs
    // from point to point.
    if (s.gamma <= 0 && s.kernel_type == RBF) s.gamma = estimate_gamma(selector, nb, -cells[i].gamma);
    trained_svm* model = train_svm(nb, &s);
    (*out)[i] = predict_label(model, x);
    // The model goes before the neighbourhood it was trained on, which the next cell of the block
    // still needs.
    free_trained_svm(model);
  }
  free_neighbourhood(nb);
}

}  // namespace

std::vector<std::vector<double>> knnsvm_cross_validation(const sample_set* train,
                                                         const svm_settings& settings,
                                                         const lkm_param& lkm,
                                                         const std::vector<grid_cell>& cells,
                                                         const fold_split& folds) {
  const int n = train->count;
  std::vector<std::vector<double>> predicted(cells.size(), std::vector<double>(n, 0.0));
  const std::vector<k_block> blocks = blocks_by_k(cells);
  // fold_start has one entry more than there are folds, so that fold f ends where f + 1 starts: 6
  // entries mean 5 folds.
  const int nfold = static_cast<int>(folds.fold_start.size()) - 1;
  // The tree takes a non-const pointer to its settings, so it gets a copy that outlives every
  // fold's tree.
  svm_settings tree_settings = settings;
  for (int f = 0; f < nfold; ++f) {
    const int begin = folds.fold_start[f], end = folds.fold_start[f + 1];
    sample_set part = fold_training_part(train, folds.perm, begin, end);
    auto* ct = new cover_tree(&tree_settings, lkm.relaxation, true);
    add_points(ct, &part);
    {
      // The held-out points' leaves by a scan where it is faster, ranked
      // for the largest K: every smaller K's are their first ones.
      int largest_k = 1;
      for (const grid_cell& cell : cells) largest_k = std::max(largest_k, cell.K);
      std::vector<sparse_feature*> held_out;
      for (int j = begin; j < end; ++j) held_out.push_back(train->x[folds.perm[j]]);
      std::unique_ptr<k_nearest_scan> scan;
      {
        // The probe lives only while the scan is set up, so its search state is gone before the
        // threads make theirs.
        tree_search probe(*ct);
        scan = std::make_unique<k_nearest_scan>(*ct, probe, held_out.data(), end - begin,
                                                neighbourhood_scan_k(*ct, largest_k, 1));
      }
      k_nearest_batches scanned(*scan, end - begin);
      thread_searches searches(*ct, end - begin);
      per_thread<model_selector> selectors(end - begin);
      // One point a task; in an MPI job each carries its value for every cell.
      auto sample_of = [&](int j) { return folds.perm[begin + j]; };
      // Writer and reader must go through the cells in the same order, since the values travel
      // without a cell number.
      const task_transfer transfer{
          [&](int j, byte_writer& to) {
            for (size_t i = 0; i < cells.size(); ++i) to.put(predicted[i][sample_of(j)]);
          },
          [&](int j, byte_reader& from) {
            for (size_t i = 0; i < cells.size(); ++i) predicted[i][sample_of(j)] = from.get<double>();
          }};
      run_ordered_tasks(end - begin, {}, [&](int j) {
        // The hook is saved and silenced for this task's trainings and put back at its end.
        const print_function owner_hook = print_hook;
        print_hook = print_nothing;
        model_selector& selector =
            selectors.get([] { return std::make_unique<model_selector>(0); });
        const int sample = folds.perm[begin + j];
        std::vector<double> out(cells.size());
        // Stays negative when the scan has no answer for this point, which sends every block to
        // the tree search.
        int found = -1;
        const std::vector<scanned_leaf> leaves = scanned.take(j, &found);
        for (const k_block& block : blocks)
          classify_for_block(*ct, searches.here(), &selector, settings, cells, block, train->x[sample],
                             leaves, found, &out);
        // A task writes only its own sample's entry in each row, so tasks need no lock as long as
        // perm lists a sample once.
        for (size_t i = 0; i < cells.size(); ++i) predicted[i][sample] = out[i];
        print_hook = owner_hook;
      }, [](int) { return true; }, &transfer);
    }
    // The block above has closed, so the scan and the search states over the tree are already
    // gone. The tree in turn goes before the arrays it was built from.
    delete ct;
    std::free(part.x);
    std::free(part.y);
  }
  // Done once after the last fold: the sentinel of sample 7 gets index -7, whatever the folds left
  // there.
  for (int i = 0; i < n; ++i) sentinel_of(train->x[i])->index = -i;
  return predicted;
}
