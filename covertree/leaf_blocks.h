#pragma once
// The dense rows of a tree's leaves in depth-first order (subtree_bounds'
// leaf_order) and of the tops of its cells, in blocks of rows interleaved
// by entry, so that a search computes the distances of the leaves below a
// node in passes over consecutive memory, several rows at once.
//
// Every distance is the one the tree's searches compute from a row: the
// query's elements of index <= D in ascending order, each product added in
// that order to a sum that starts at +0, then (q_self + row_self) - 2 dot
// and its root (0 when not positive). Each vector lane runs exactly these
// IEEE operations for its row, so a lane gives the scalar code's double
// (and tree_distance's, which the rows reproduce).
//
// Built for a tree with dense rows (cover_tree::dense_width, child_rows);
// otherwise `width` is 0 and nothing else is set. Owns its copies of the
// rows (D + 1 doubles a row: the leaves of the cells of several leaves,
// padded to whole blocks, and one a cell) and reads the tree only while
// built: a read-only record, shared by the searches of every thread, that
// describes the tree as it was and must not outlive a change of it.
#include <cstdint>
#include <vector>

struct cover_tree;
struct subtree_bounds;

// Rows side by side, kLanes to a block and interleaved by entry.
struct row_blocks {
  static constexpr int kLanes = 8;  // rows of one block

  int32_t width = 0;  // D of the rows
  int32_t rows = 0;   // rows held
  // Block b holds, for entry k = 0..D, the kLanes values of rows
  // kLanes * b ... (entry D the self value); lanes past the last row hold
  // zeros and give distances no caller reads.
  std::vector<double> blocks;
};

struct leaf_blocks {
  // Cells: the largest subtrees of at most cell_leaves leaves. They split
  // leaf_order into consecutive runs, and split alike every subtree of more
  // leaves, so that a search may drop a cell of a subtree by its top's
  // distance and reach before it computes the cell's leaves. One leaf a
  // cell by default: measured on 10-D data, reading every leaf of a run in
  // order beat dropping cells of 16 leaves by their tops, which computed
  // 49 % fewer distances but took 60 % longer (docs/searches.md).
  static constexpr int32_t kCellLeaves = 1;

  int32_t width = 0;              // D of the rows; 0 when not built
  int32_t cell_leaves = 1;        // most leaves of a cell
  row_blocks leaf_rows;           // the leaves of the cells of several leaves, each cell's
                                  // from the first lane of a block (cell_slot)
  std::vector<int32_t> points;    // points held by each leaf, in the same order
  row_blocks cell_rows;           // one row a cell: the point of its top node
  std::vector<int32_t> cell_first;  // first leaf of each cell, ascending; then the leaf count
  std::vector<float> cell_reach;  // reach of each cell's top node (subtree_bounds)
  std::vector<int32_t> cell_slot; // row of each cell's first leaf in leaf_rows; -1 for a
                                  // one-leaf cell, whose row is its top's

  int32_t cells() const { return static_cast<int32_t>(cell_reach.size()); }
};

// The blocks of ct's leaves in bounds.leaf_order (bounds of ct, usable),
// in cells of at most cell_leaves (>= 1) leaves.
leaf_blocks blocks_of(const cover_tree* ct, const subtree_bounds& bounds, int32_t cell_leaves = leaf_blocks::kCellLeaves);

// The query as the rows want it: the positions (index - 1) and values of
// its elements of index <= D, ascending, and its self value.
struct dense_query {
  const int32_t* at;
  const double* value;
  int32_t count;
  double self;
};

// The distances of q to rows [from, to) of the blocks, into out[0 .. to - from).
void block_distances(const row_blocks& rows, const dense_query& q, int32_t from, int32_t to, double* out);
