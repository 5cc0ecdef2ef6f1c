// The choice among the cells of a grid search and its default grids.
#include "local/grid_search.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

// Holds choose_grid_cell to its tie-break order, one rule per table row, and fixes the contents
// and order of the default grids. Cells and scores are parallel vectors, and the choice comes back
// as an index into them.
const double nan_score = std::numeric_limits<double>::quiet_NaN();

TEST(GridSearchChoice, BestScoreThenSmallerKThenSmallerCThenMiddleGamma) {
  struct choice_case {
    const char* what;
    std::vector<grid_cell> cells;
    std::vector<double> scores;
    int best;
  };
  // A cell lists C, gamma, K. In the "smaller K" row the loser has the smaller C and the middle
  // gamma, so K must outrank both. Quantiles -0.3 and -0.7 must tie, although 0.7 - 0.5 in doubles
  // falls just below 0.5 - 0.3.
  const choice_case cases[] = {
      {"largest score", {{1, -0.5, 50, 25}, {10, -0.5, 50, 25}}, {0.8, 0.9}, 1},
      {"smaller K", {{1, -0.5, 100, 50}, {10, -0.1, 50, 25}}, {0.9, 0.9}, 1},
      {"smaller C", {{10, -0.5, 50, 25}, {1, -0.9, 50, 25}}, {0.9, 0.9}, 1},
      {"quantile nearer 0.5", {{1, -0.1, 50, 25}, {1, -0.7, 50, 25}, {1, -0.3, 50, 25}}, {0.9, 0.9, 0.9}, 1},
      {"fixed width nearer the middle decade", {{1, 0.01, 50, 25}, {1, 0.1, 50, 25}, {1, 10, 50, 25}},
       {0.9, 0.9, 0.9}, 1},
      {"an estimate before a fixed width", {{1, 1, 50, 25}, {1, -0.9, 50, 25}}, {0.9, 0.9}, 1},
      {"equal keys: the first", {{1, -0.3, 50, 25}, {1, -0.7, 50, 25}}, {0.9, 0.9}, 0},
      {"NaN never wins", {{1, -0.5, 50, 25}, {10, -0.5, 50, 25}}, {nan_score, 0.1}, 1},
      {"all NaN: the first", {{1, -0.5, 50, 25}, {10, -0.5, 50, 25}}, {nan_score, nan_score}, 0},
  };
  for (const choice_case& c : cases) EXPECT_EQ(choose_grid_cell(c.cells, c.scores), c.best) << c.what;
}

TEST(GridSearchDefaults, KDoublesFromFiftyUpToThePoints) {
  EXPECT_EQ(default_k_grid(400), (std::vector<int>{50, 100, 200, 400}));
  // 400 still fits below 401, which then closes the grid; when doubling lands on the limit, it is
  // not repeated.
  EXPECT_EQ(default_k_grid(401), (std::vector<int>{50, 100, 200, 400, 401}));
  EXPECT_EQ(default_k_grid(50), (std::vector<int>{50}));
  EXPECT_EQ(default_k_grid(12), (std::vector<int>{12}));
  EXPECT_EQ(default_c_grid(), (std::vector<double>{1, 10, 100, 1000, 10000}));
  EXPECT_EQ(default_gamma_grid(), (std::vector<double>{-0.1, -0.3, -0.5, -0.7, -0.9}));
}

}  // namespace
