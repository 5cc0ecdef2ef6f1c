// Model selection: centre draws, the balance test, the neighbourhood draws,
// the scoring step against the engine's own cross-validation, and the
// choices of the four grid searches with scripted scores.
#include "local/model_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "covertree/cover_tree.h"
#include "covertree/tree_search.h"
#include "data/perf_measures.h"
#include "data/print.h"
#include "data/random.h"
#include "local/gamma.h"
#include "local/local_machine.h"
#include "local/machine_model.h"
#include "local/train_local.h"
#include "svm/training.h"
#include "tests/local/dense_points.h"

namespace {

// A comparison with NaN is false, so a search that takes a cell when its score is greater than the
// best so far passes over this one.
constexpr double nan_score = std::numeric_limits<double>::quiet_NaN();

// Each expectation is built by seeding, calling random_draw() by hand, seeding again and then
// calling draw_centre(). The values match only if draw_centre() uses the same number of raw draws
// in the same order, so the test fixes its use of the generator as well as its range.
TEST(DrawCentre, OneDrawUpTo32768PointsAndTwoCombinedAbove) {
  for (int n : {1, 7, 600, 32768}) {
    random_seed(1982);
    std::vector<int> expected;
    for (int i = 0; i < 5; ++i) expected.push_back(random_draw() % n);
    random_seed(1982);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(draw_centre(n), expected[i]) << n;
  }
  const int n = 100000;
  random_seed(1982);
  // The two declarators are evaluated left to right, so a is the first draw and becomes the high
  // part. Swapping them would change the expected index.
  const long a = random_draw(), b = random_draw();
  random_seed(1982);
  EXPECT_EQ(draw_centre(n), static_cast<int>((a * 32768 + b) % n));
  // The whole table is reached, not only its first 32768 points.
  int beyond = 0;
  // These draws continue from the generator state left by the call above. About 67 percent of the
  // 100000 indices are 32768 or more, so an even spread gives roughly 670 hits in 1000, and the
  // bound of 500 leaves room for chance.
  for (int i = 0; i < 1000; ++i) {
    const int c = draw_centre(n);
    ASSERT_GE(c, 0);
    ASSERT_LT(c, n);
    if (c >= 32768) ++beyond;
  }
  EXPECT_GT(beyond, 500);
}

// A neighbourhood record holding only labels, for the balance test.
struct labels_only {
  // The record's y pointer borrows this vector's buffer, so the vector must not be resized, and
  // the object must stay alive while the set is in use. A copy of the struct would still point at
  // the labels of the original.
  std::vector<double> y;
  sample_set set;
  explicit labels_only(std::vector<double> labels) : y(std::move(labels)) {
    set.count = static_cast<int>(y.size());
    set.y = y.data();
  }
};

// The share of the centre's class is taken over the first min(window, count) labels and must lie
// between r and 1 - r. With r = 0.33 the upper bound is 0.67, so 5 of 10 passes while 7 of 10 and
// 3 of 10 fail.
TEST(IsUnbalanced, CentreClassMustHoldBetweenRAndOneMinusROfTheWindow) {
  struct balance_case {
    int same;  // labels of the centre's class among the first 10, centre included
    int window;
    // A value below zero switches the test off, because the bounds then lie outside 0 to 1. For
    // -0.002 they are -0.002 and 1.002.
    double r;
    bool unbalanced;
  };
  const balance_case cases[] = {
      {9, 10, 0.33, true},   // 90 percent one class
      {10, 10, 0.33, true},
      {5, 10, 0.33, false},
      {4, 10, 0.33, false},
      {3, 10, 0.33, true},   // 30 percent is below r
      {7, 10, 0.33, true},   // 70 percent is above 1 - r
      {9, 10, -0.002, false},  // r below zero accepts everything
      {9, 20, 0.33, true},   // a window past the 10 labels is cut to them
      {5, 4, 0.33, true},    // the first four: all of the centre's class
  };
  for (const balance_case& c : cases) {
    // The centre is label 0. Filling the ones from the front makes its class +1 in each case, and
    // puts the other class at the far end of the window.
    std::vector<double> y(10, -1.0);
    for (int i = 0; i < c.same; ++i) y[i] = 1;
    labels_only nb(y);
    EXPECT_EQ(is_unbalanced(&nb.set, c.r, c.window, true), c.unbalanced)
        << c.same << "/" << c.window << " r " << c.r;
  }
  // Here the centre's class is -1 and holds 3 of 4 labels. The printed 75 percent is therefore the
  // share of the centre's own class, not the share of the positives.
  labels_only nb({-1, -1, -1, 1});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(is_unbalanced(&nb.set, 0.33, 4, false));
  EXPECT_TRUE(is_unbalanced(&nb.set, 0.33, 4, true));  // silent: no line
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "-1.000000 perc = 75.000000 [r=0.330000] --> return 1\n");
}

// 40 points on a line. The first centre drawn after seeding with 1982 sits
// at 0 with the other points at 1, 2, 3, ... in index order; its window of
// 10 holds 9 points of its class. Further out the labels alternate.
struct drawing_fixture {
  static constexpr int n = 40;
  int first_centre;
  dense_points points;
  svm_settings settings;
  cover_tree ct;
  std::unique_ptr<tree_search> search;

  drawing_fixture() : first_centre(first_draw()), points(rows(), labels()), ct(&settings, 0, true) {
    add_points(&ct, points.set());
    search = std::make_unique<tree_search>(ct, tree_search::seed::from_build);
  }
  // Reseeds the shared generator and leaves it one draw further on, so repeated calls return the
  // same index.
  static int first_draw() {
    random_seed(1982);
    return draw_centre(n);
  }
  // Coordinate of point i.
  double at(int i) const {
    if (i == first_centre) return 0;
    return i < first_centre ? i + 1 : i;
  }
  std::vector<std::vector<double>> rows() {
    // Storing the centre again changes nothing, since first_draw() repeats its result. The order
    // in which rows() and labels() are evaluated as constructor arguments therefore does not
    // matter.
    first_centre = first_draw();
    std::vector<double> positions;
    for (int i = 0; i < n; ++i) positions.push_back(at(i));
    return on_a_line(positions);
  }
  std::vector<double> labels() {
    std::vector<double> y;
    for (int i = 0; i < n; ++i) {
      const int c = static_cast<int>(at(i));
      // Coordinates 0 to 8 give nine positives and 9 gives one negative, which makes the 90
      // percent window around the first centre. From 10 on, even coordinates are positive and odd
      // ones negative, so windows further out are close to half and half.
      y.push_back(c <= 8 ? 1 : c == 9 ? -1 : (c % 2 == 0 ? 1 : -1));
    }
    return y;
  }
};

// The printed lines serve as the trace of the draws: one line per balance test, with the threshold
// used. The first centre fails at 0.33, and the next try is made at 0.328, a step of 0.002.
TEST(DrawSelectionNeighbourhoods, RejectsAnUnbalancedDrawAndLowersTheThreshold) {
  drawing_fixture f;
  f.ct.silent = false;
  testing::internal::CaptureStdout();
  // The expected rejection depends on default_selection_seed leading to the same first centre as
  // the seed 1982 used by the fixture. If either changes, the 90 percent window is no longer the
  // first one tested.
  const neighbourhood_list nbs = draw_selection_neighbourhoods(&f.ct, *f.search, default_selection_seed, 3, 20, 10, 0.33);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(nbs.size(), 3);
  const std::string first = "1.000000 perc = 90.000000 [r=0.330000] --> return 1\n";
  ASSERT_EQ(out.substr(0, first.size()), first) << out;
  // Cuts out the second line, from the end of the first up to and including its own newline.
  const std::string second = out.substr(first.size(), out.find('\n', first.size()) + 1 - first.size());
  EXPECT_NE(second.find("[r=0.328000]"), std::string::npos) << out;
  // Every neighbourhood starts again from r0: as many lines at 0.33 as draws.
  int fresh = 0;
  for (size_t p = out.find("[r=0.330000]"); p != std::string::npos; p = out.find("[r=0.330000]", p + 1))
    ++fresh;
  EXPECT_EQ(fresh, 3);
  // The first neighbourhood was not the rejected centre's.
  EXPECT_NE(nbs[0]->x[0], f.points.x(f.first_centre));
}

// Both runs get the same seed argument, so the 17 draws between them would show up as different
// neighbourhoods if the function did not reseed.
TEST(DrawSelectionNeighbourhoods, SameNeighbourhoodsOnEveryRunCentreFirstSortedByDistance) {
  drawing_fixture f;
  const neighbourhood_list a = draw_selection_neighbourhoods(&f.ct, *f.search, default_selection_seed, 4, 12, 6, 0.33);
  for (int i = 0; i < 17; ++i) random_draw();  // the generator's state before does not matter
  const neighbourhood_list b = draw_selection_neighbourhoods(&f.ct, *f.search, default_selection_seed, 4, 12, 6, 0.33);
  ASSERT_EQ(a.size(), 4);
  ASSERT_EQ(b.size(), 4);
  for (int m = 0; m < 4; ++m) {
    ASSERT_EQ(a[m]->count, 12);
    ASSERT_EQ(b[m]->count, 12);
    // The distances are measured from rank 0, which is taken as the centre. Points on both sides
    // of it can be equally far away, so the check below allows equal distances.
    const double centre = f.at(sample_id(a[m]->x[0]));
    double last = 0;
    for (int k = 0; k < 12; ++k) {
      // This compares row pointers, not coordinates: both runs must hand out the very same points
      // of the tree.
      EXPECT_EQ(a[m]->x[k], b[m]->x[k]) << m << " " << k;
      EXPECT_EQ(a[m]->y[k], b[m]->y[k]);
      const double d = std::fabs(f.at(sample_id(a[m]->x[k])) - centre);
      EXPECT_GE(d, last) << "neighbourhood " << m << " rank " << k;
      last = d;
    }
  }
  // More points asked for than the tree holds gives all of them.
  const neighbourhood_list all = draw_selection_neighbourhoods(&f.ct, *f.search, default_selection_seed, 1, 100, 10, -1);
  // With r = -1 the bounds are -1 and 2, so no balance can reject the draw, and the request for
  // 100 points is cut to the 40 in the tree.
  EXPECT_EQ(all[0]->count, drawing_fixture::n);
}

// Noisy two-class points in the plane, with their self values set.
struct plane_points {
  dense_points points;
  // The two helpers are static, so they can run before the object is complete. The self values are
  // set last because they are computed on the stored points.
  explicit plane_points(int n) : points(rows(n), labels(n)) { points.set_self_values(); }
  static std::vector<std::vector<double>> rows(int n) {
    std::vector<std::vector<double>> r;
    for (int i = 0; i < n; ++i) r.push_back({std::sin(i * 1.7) * 2, std::cos(i * 0.9) * 2});
    return r;
  }
  static std::vector<double> labels(int n) {
    std::vector<double> y;
    for (int i = 0; i < n; ++i) {
      const double a = std::sin(i * 1.7) * 2, b = std::cos(i * 0.9) * 2;
      // The label follows the sign of the product of the coordinates, a pattern no straight line
      // separates. The added term is at most 0.3 in size, so it can flip labels only near the
      // axes.
      y.push_back(a * b + 0.3 * std::sin(i * 7.3) > 0 ? 1 : -1);
    }
    return y;
  }
};

int hook_calls = 0;
void counting_hook(const char*) { ++hook_calls; }

// The expected scores come from calling the engine directly with the same seed, the same inner and
// outer split and the same order of C values. The three cases cover scoring part of the inner
// points, all of them, and a split with no outer points.
TEST(ScoreSettings, AddsTheEngineCrossValidationScoreOfTheScoredInnerPoints) {
  plane_points p(60);
  model_selector selector(ACCURACY);
  svm_settings s;
  s.gamma = 0.5;
  const std::vector<double> c_grid = {0.5, 10};
  struct sizes_case {
    int inner, size, scored;
  };
  for (const sizes_case& c : {sizes_case{30, 60, 15}, sizes_case{20, 40, 20}, sizes_case{60, 60, 7}}) {
    // The same cross-validations run by hand, from the same generator state.
    random_seed(77);
    // These are shallow copies that share the point and label arrays. Moving the outer pointers
    // forward by c.inner skips the inner points without touching the source set.
    sample_set inner_set = *p.points.set(), outer_set = *p.points.set();
    inner_set.count = c.inner;
    outer_set.count = c.size - c.inner;
    outer_set.x += c.inner;
    outer_set.y += c.inner;
    std::vector<double> expected;
    for (double C : c_grid) {
      svm_settings t = s;
      t.C = C;
      // Each inner point gets a prediction, but perf_measures is given c.scored, so with inner 30
      // and scored 15 only the first 15 count.
      std::vector<double> predicted(c.inner);
      print_hook = print_nothing;
      cross_validate_with_extra(&inner_set, &outer_set, &t, 10, predicted.data());
      expected.push_back(
          perf_measures(p.points.set()->y, c.scored).evaluate_predictions(predicted.data(), ACCURACY, false));
    }

    // The generator goes back to the state the hand-run loop began with. The second C must follow
    // the first without reseeding, as it did there.
    random_seed(77);
    hook_calls = 0;
    print_hook = counting_hook;
    // The row starts at 1 and 2 rather than zero to show that scores are added to it. The grid
    // searches rely on this to sum over neighbourhoods.
    std::vector<double> row = {1, 2};
    score_settings(&selector, p.points.set(), s, c_grid, row.data(), c.inner, c.size, c.scored);
    EXPECT_EQ(hook_calls, 0) << "the engine spoke during scoring";
    // The hook found on entry was counting_hook, yet the one left behind is print_to_stdout. A
    // caller's own hook is not restored; print_nothing is kept, as the end of this test checks.
    EXPECT_EQ(print_hook, &print_to_stdout);
    EXPECT_DOUBLE_EQ(row[0], 1 + expected[0]) << c.inner << " " << c.size << " " << c.scored;
    EXPECT_DOUBLE_EQ(row[1], 2 + expected[1]) << c.inner << " " << c.size << " " << c.scored;
    EXPECT_DOUBLE_EQ(s.C, svm_settings{}.C) << "the settings given are not changed";
  }
  // A request for the automatic class-1 weight is scored with the weight it
  // gives on the neighbourhood, never with the negative request.
  {
    int label = 1;
    double request = -2;
    svm_settings w = s;
    w.weight_count = 1;
    w.weight_labels = &label;
    w.weights = &request;
    const int size = 40;
    int npos = 0;
    // Positives are counted over all 40 points, inner and outer, since the weight is worked out on
    // the whole neighbourhood.
    for (int i = 0; i < size; ++i) npos += p.points.set()->y[i] == 1;
    ASSERT_GE(npos, 2);
    // The request of -2 becomes 2 * 40 / npos, capped at 256. With 20 positives, for example, the
    // weight would be 4.
    double adapted = std::min(2.0 * size / npos, 256.0);
    // The copy shares the label pointer with w, but gets its own weight pointer, so the request
    // that w points to stays at -2.
    svm_settings manual = w;
    manual.weights = &adapted;
    manual.C = 10;
    random_seed(5);
    sample_set inner_set = *p.points.set(), outer_set = *p.points.set();
    inner_set.count = 20;
    outer_set.count = size - 20;
    outer_set.x += 20;
    outer_set.y += 20;
    std::vector<double> predicted(20);
    print_hook = print_nothing;
    cross_validate_with_extra(&inner_set, &outer_set, &manual, 10, predicted.data());
    const double expected =
        perf_measures(p.points.set()->y, 20).evaluate_predictions(predicted.data(), ACCURACY, false);
    random_seed(5);
    double row = 0;
    score_settings(&selector, p.points.set(), w, std::vector<double>{10}, &row, 20, size, 20);
    EXPECT_DOUBLE_EQ(row, expected);
    EXPECT_EQ(request, -2) << "the caller's weights are not changed";
  }
  // A silenced engine stays silenced.
  print_hook = print_nothing;
  std::vector<double> row = {0, 0};
  score_settings(&selector, p.points.set(), s, c_grid, row.data(), 20, 40, 10);
  EXPECT_EQ(print_hook, &print_nothing);
  // The hook is global, so it has to be put back or later tests that capture output would see
  // nothing from the engine.
  print_hook = print_to_stdout;
}

// --- Grid searches with scripted scores --------------------------------------

// One recorded scoring call.
struct scoring_call {
  int nb_index;  // position in script.nbs
  int nb_count;
  double gamma;
  int inner, size, scored;
};

// The script: score(neighbourhood index, size, gamma, C), and the calls made.
struct score_script {
  double (*score)(int nb_index, int size, double gamma, double C) = nullptr;
  std::vector<const sample_set*> nbs;
  std::vector<scoring_call> calls;
} script;

void scripted_scorer(model_selector*, const sample_set* nb, const svm_settings& settings,
                     grid_view<double> c_grid, double* row, int inner, int size, int scored) {
  // A search may pass a copy of the record with a smaller count, so the match is made on the x
  // array, which such a copy still shares. The index stays -1 if no listed neighbourhood owns the
  // array.
  int index = -1;
  for (int i = 0; i < static_cast<int>(script.nbs.size()); ++i)
    if (script.nbs[i]->x == nb->x) index = i;
  script.calls.push_back({index, nb->count, settings.gamma, inner, size, scored});
  // Adds to the row as the real scoring step does, so the averages in the search come out the same
  // way.
  for (int c = 0; c < c_grid.count; ++c) row[c] += script.score(index, size, settings.gamma, c_grid[c]);
}

// Neighbourhoods over the plane points, each a new malloc'd record whose
// arrays hold the points from `first` on.
neighbourhood_list neighbourhoods_of(plane_points& p, const std::vector<int>& firsts, int count) {
  neighbourhood_list nbs;
  script.nbs.clear();
  for (int first : firsts) {
    auto* nb = static_cast<sample_set*>(std::malloc(sizeof(sample_set)));
    *nb = sample_set{};
    nb->count = count;
    nb->x = static_cast<sparse_feature**>(std::malloc(sizeof(sparse_feature*) * count));
    nb->y = static_cast<double*>(std::malloc(sizeof(double) * count));
    for (int k = 0; k < count; ++k) {
      // Only the pointer arrays are new. The points belong to p, which must outlive the list, and
      // first + count must not exceed its number of points.
      nb->x[k] = p.points.x(first + k);
      nb->y[k] = p.points.set()->y[first + k];
    }
    nbs.add(nb);
    script.nbs.push_back(nb);
  }
  return nbs;
}

// Each KP is half the K at the same position, and the two grids are read in parallel. The gamma of
// -0.5 asks for an estimate at quantile 0.5, while 0.1 is a fixed width.
struct selection_fixture : ::testing::Test {
  plane_points p{400};
  model_selector selector{ACCURACY};
  svm_settings global;
  lkm_param lkm;
  const std::vector<double> c_grid = {1, 10, 100};
  const std::vector<double> g_grid = {-0.5, 0.1};
  const std::vector<int> k_grid = {50, 100, 200};
  const std::vector<int> kp_grid = {25, 50, 100};

  void SetUp() override {
    // The chosen C and gamma are written through this pointer into global, and K and KP into lkm
    // itself.
    lkm.param = &global;
    lkm.silent = true;
    script.calls.clear();
  }
  double local(const neighbourhood_list& nbs) {
    return select_local_model(&selector, nbs, &lkm, c_grid, g_grid, k_grid, kp_grid, scripted_scorer);
  }
  bool scored_size(int size) const {
    for (const scoring_call& c : script.calls)
      if (c.size == size) return true;
    return false;
  }
};

// Best averages per K of 0.80, 0.85, 0.83: the middle K wins.
double rising_then_falling(int, int size, double, double C) {
  const double best = size == 50 ? 0.80 : size == 100 ? 0.85 : 0.83;
  return C == 10 ? best : best - 0.1;
}
// 0.85, then 0.80, then 0.99: a walk that stopped at the first fall would
// never see the best K.
double falling_then_best(int, int size, double, double C) {
  const double best = size == 50 ? 0.85 : size == 100 ? 0.80 : 0.99;
  return C == 100 ? best : best - 0.2;
}

TEST_F(selection_fixture, EveryKOfTheGridIsScored) {
  const neighbourhood_list nbs = neighbourhoods_of(p, {0, 200}, 200);
  lkm.silent = false;
  struct walk_case {
    double (*score)(int, int, double, double);
    double C;
    int K, KP;
  };
  const walk_case cases[] = {{rising_then_falling, 10, 100, 50}, {falling_then_best, 100, 200, 100}};
  for (const walk_case& c : cases) {
    // Without this, calls from the previous walk would satisfy scored_size() for the next one.
    script.calls.clear();
    script.score = c.score;
    testing::internal::CaptureStdout();
    EXPECT_EQ(local(nbs), c.C);
    const std::string out = testing::internal::GetCapturedStdout();
    for (int K : k_grid) {
      EXPECT_TRUE(scored_size(K)) << K;
      EXPECT_NE(out.find("\nK = " + std::to_string(K) + ", KP = " + std::to_string(K / 2) + "\n"),
                std::string::npos);
    }
    EXPECT_EQ(lkm.K, c.K);
    EXPECT_EQ(lkm.KP, c.KP);
  }
  // The scripted scores ignore gamma, so both rows tie and the first one stands.
  EXPECT_EQ(global.gamma, -0.5);
}

// The factor is the largest scored count divided by the one for this K, and rounding comes after
// multiplying by M. For KP 25 that is 50 / 12 * 3 = 12.5, giving 13, where rounding the factor
// down first would give 12.
TEST_F(selection_fixture, SmallerKsAreJudgedOnMoreNeighbourhoods) {
  // Scored points 12, 25, 50 (KP / 2): 4, 2 and 1 times M, rounded up.
  EXPECT_EQ(neighbourhoods_per_k(3, kp_grid, 0), (std::vector<int>{13, 6, 3}));
  // All inner points scored: 25, 50, 100.
  EXPECT_EQ(neighbourhoods_per_k(3, kp_grid, 1), (std::vector<int>{12, 6, 3}));
  // The factor is capped; a K with no scored point counts as one.
  EXPECT_EQ(neighbourhoods_per_k(2, std::vector<int>{1, 1000}, 0),
            (std::vector<int>{2 * max_neighbourhood_factor, 2}));

  // With M = 1 and 4 neighbourhoods drawn, K 50 takes 4 of them (averaged
  // over 4), K 100 two, K 200 one.
  const neighbourhood_list nbs = neighbourhoods_of(p, {0, 50, 100, 150}, 200);
  // K 50 would ask for 50 / 12 = 4.17, rounded up to 5, but only 4 neighbourhoods exist, so the
  // use is limited to those.
  lkm.selection_models = 1;
  script.score = [](int, int, double, double) { return 0.5; };
  local(nbs);
  std::map<int, std::set<int>> used;  // size -> neighbourhoods
  for (const scoring_call& c : script.calls) used[c.size].insert(c.nb_index);
  EXPECT_EQ(used[50], (std::set<int>{0, 1, 2, 3}));
  EXPECT_EQ(used[100], (std::set<int>{0, 1}));
  EXPECT_EQ(used[200], (std::set<int>{0}));
}

double flat(int, int, double, double) { return 0.75; }
// Equal maxima in both rows of the second K and in the first K's last cell.
double equal_maxima(int, int size, double gamma, double C) {
  if (size == 50) return C == 100 && gamma == 0.1 ? 0.9 : 0.5;
  if (size == 100) return C >= 10 ? 0.9 : 0.2;
  return 0.1;
}
double all_nan(int, int, double, double) { return nan_score; }
double nan_beside_a_value(int, int size, double, double C) {
  if (size == 100 && C == 10) return 0.4;
  return nan_score;
}

// lkm and global are not reset between the cases. The all-NaN case runs after one that left gamma
// 0.1 and C 100, so finding -0.5 and 1 shows that the first cell is written and not just left
// over.
TEST_F(selection_fixture, TiesGoToTheFirstCellAndNaNNeverWins) {
  const neighbourhood_list nbs = neighbourhoods_of(p, {0}, 200);
  struct tie_case {
    double (*score)(int, int, double, double);
    int K;
    double gamma, C;
  };
  const tie_case cases[] = {
      {flat, 50, -0.5, 1},
      {equal_maxima, 50, 0.1, 100},  // a later K must be strictly better
      {all_nan, 50, -0.5, 1},        // no cell wins: the first cell stands
      {nan_beside_a_value, 100, -0.5, 10},
  };
  for (const tie_case& c : cases) {
    script.score = c.score;
    local(nbs);
    EXPECT_EQ(lkm.K, c.K);
    EXPECT_EQ(global.gamma, c.gamma);
    EXPECT_EQ(global.C, c.C);
  }
}

double by_neighbourhood(int nb_index, int, double, double C) { return nb_index == 0 ? 0.6 : C / 1000; }

TEST_F(selection_fixture, TablesAverageOverTheNeighbourhoodsAndPrintInPercent) {
  const neighbourhood_list nbs = neighbourhoods_of(p, {0, 100}, 100);
  lkm.silent = false;
  script.score = by_neighbourhood;
  testing::internal::CaptureStdout();
  select_local_model(&selector, nbs, &lkm, c_grid, std::vector<double>{0.25}, std::vector<int>{100},
                     std::vector<int>{50}, scripted_scorer);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("*********************************************************\n"
                     "*** LOCAL MODEL SELECTION ON C and G and K **************\n"
                     "\nK = 100, KP = 50\n"
                     "G/C\t1.000000\t10.000000\t100.000000\t\n"
                     "0.250000\t30.05\t30.50\t35.00\t\n\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(global.C, 100);
  EXPECT_EQ(global.gamma, 0.25);
}

TEST_F(selection_fixture, MixedGammaGridScoresEstimatesAndFixedWidthsWithTheRightSizes) {
  const neighbourhood_list nbs = neighbourhoods_of(p, {0, 150}, 200);
  script.score = flat;
  testing::internal::CaptureStdout();
  local(nbs);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "silent";
  // Choosing the estimate row keeps the request, not a width.
  EXPECT_EQ(global.gamma, -0.5);
  // Three K values, two neighbourhoods and two gammas give 12 calls. This needs K 200, whose
  // factor is 1, to use both neighbourhoods as well.
  ASSERT_EQ(script.calls.size(), 3u * 2 * 2);
  for (const scoring_call& c : script.calls) {
    const int i = c.size == 50 ? 0 : c.size == 100 ? 1 : 2;
    EXPECT_EQ(c.size, k_grid[i]);
    EXPECT_EQ(c.nb_count, k_grid[i]) << "the neighbourhood is cut to K";
    EXPECT_EQ(c.inner, kp_grid[i]);
    EXPECT_EQ(c.scored, kp_grid[i] / 2);
  }
  // The calls come in pairs for one neighbourhood, the estimate row first and the fixed width
  // second, because the gammas are run through inside the neighbourhood loop.
  for (size_t k = 0; k < script.calls.size(); k += 2) {
    const scoring_call& estimated = script.calls[k];
    // The estimate has to be made on the K nearest points, not on all 200 drawn. Cutting a copy
    // leaves the listed record intact.
    sample_set cut = *script.nbs[estimated.nb_index];
    cut.count = estimated.size;
    EXPECT_DOUBLE_EQ(estimated.gamma, estimate_gamma(&selector, &cut, 0.5));
    EXPECT_EQ(script.calls[k + 1].gamma, 0.1);
  }
  // Drawn neighbourhoods keep their counts.
  EXPECT_EQ(nbs[0]->count, 200);

  script.calls.clear();
  // With this flag the scored count rises from half of the inner points to all of them, for
  // example from 12 to 25 at K = 50.
  lkm.score_all_inner = 1;
  local(nbs);
  for (const scoring_call& c : script.calls) EXPECT_EQ(c.scored, c.inner);
}

double prefers_fixed_width(int, int, double gamma, double C) { return gamma == 0.1 && C == 10 ? 0.9 : 0.7; }

TEST_F(selection_fixture, PerProblemCutsTheSetAndPrintsEvenWhenSilent) {
  const neighbourhood_list nbs = neighbourhoods_of(p, {0}, 120);
  // A copy of the record is passed because the search lowers its count from 120 to 100. The arrays
  // are shared and the list's own record keeps 120.
  sample_set t = *nbs[0];  // 100 problem points and 20 appended positives
  svm_settings s;
  script.score = prefers_fixed_width;
  testing::internal::CaptureStdout();
  // No lkm_param is passed, so the silent flag set by the fixture cannot reach this search. The
  // chosen values are stored in s, and C is also returned.
  EXPECT_EQ(select_per_problem(&selector, &t, &s, c_grid, g_grid, 25, 100, scripted_scorer), 10);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(t.count, 100);
  EXPECT_EQ(s.C, 10);
  EXPECT_EQ(s.gamma, 0.1);
  ASSERT_EQ(script.calls.size(), 2u);
  EXPECT_EQ(script.calls[0].scored, 16);  // (25 / 3) * 2
  EXPECT_EQ(script.calls[0].inner, 25);
  EXPECT_EQ(script.calls[0].nb_count, 100);
  EXPECT_EQ(out,
            "*********************************************************\n"
            "*** L7 MODEL SELECTION ON C and G ***********************\n"
            "G/C\t1.000000\t10.000000\t100.000000\t\n"
            "-0.500000\t70.00\t70.00\t70.00\t\n"
            "0.100000\t70.00\t90.00\t70.00\t\n\n"
            "*** BEST C 10.000000\n"
            "*** BEST G 0.100000\n"
            "*** END L7 MODEL SELECTION *******************************\n\n");
}

// Neighbourhood 0 scores 0.5 throughout and neighbourhood 1 reaches 0.75 from C = 10 on. The
// averages are 0.5, 0.625 and 0.625, and the tie goes to the smaller C because it comes first.
double rises_with_c(int nb_index, int, double, double C) { return C == 1 ? 0.5 : 0.5 + nb_index * 0.25; }

TEST_F(selection_fixture, NoiseFormsOverNeighbourhoods) {
  const neighbourhood_list nbs = neighbourhoods_of(p, {0, 100}, 100);
  script.score = rises_with_c;

  // L1: C alone, in percent; each neighbourhood estimated whole with the
  // remembered quantile, and the global gamma left as it was.
  global.gamma = -0.3;
  // lkm.silent is still true here, yet the full text is expected: this search prints regardless of
  // the flag.
  testing::internal::CaptureStdout();
  EXPECT_EQ(select_c_over_neighbourhoods(&selector, nbs, &lkm, c_grid, 50, 100, scripted_scorer), 10);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "*********************************************************\n"
            "*** L1 MODEL SELECTION ON C *****************************\n"
            "1.000000\t10.000000\t100.000000\t\n"
            "50.000000\t62.500000\t62.500000\t\n"
            "*** BEST C 10.000000\n"
            "*** END L1 MODEL SELECTION*******************************\n\n");
  EXPECT_EQ(global.gamma, -0.3);
  ASSERT_EQ(script.calls.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_DOUBLE_EQ(script.calls[i].gamma, estimate_gamma(&selector, nbs[i], 0.3));
    EXPECT_EQ(script.calls[i].scored, 50);
  }
  script.calls.clear();
  global.kernel_type = LINEAR;
  // The capture just keeps the expected printing out of the test log; its text is thrown away.
  testing::internal::CaptureStdout();
  select_c_over_neighbourhoods(&selector, nbs, &lkm, c_grid, 50, 100, scripted_scorer);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(script.calls[0].gamma, -0.3) << "no estimate for the linear kernel";
  // The next part needs the kernel for which a negative gamma is turned into an estimate.
  global.kernel_type = RBF;

  // L7 over M: gamma x C, neighbourhoods cut to the size.
  script.calls.clear();
  global.C = 5;
  testing::internal::CaptureStdout();
  EXPECT_EQ(select_cg_over_neighbourhoods(&selector, nbs, &lkm, c_grid, std::vector<double>{0.2, -0.5},
                                          30, 60, scripted_scorer),
            10);
  out = testing::internal::GetCapturedStdout();
  // Both rows average the same, so the first grid entry wins. Here that is the fixed width 0.2,
  // since the grid lists it before the request.
  EXPECT_EQ(global.gamma, 0.2);
  EXPECT_EQ(out,
            "*********************************************************\n"
            "*** L7 MODEL SELECTION ON C and G ***********************\n"
            "1 local model for model selection [tot = 2] +++++++++++++++++++++++++++++++++++++\n"
            "2 local model for model selection [tot = 2] +++++++++++++++++++++++++++++++++++++\n"
            "G/C\t1.000000\t10.000000\t100.000000\t\n"
            "0.200000\t50.00\t62.50\t62.50\t\n"
            "-0.500000\t50.00\t62.50\t62.50\t\n\n"
            "*** BEST C 10.000000\n"
            "*** BEST G 0.200000\n"
            "*** END L7 MODEL SELECTION *******************************\n\n");
  // Both the cut to 60 points and the scoring of all 30 inner points hold here, unlike the local
  // search, which scores half of them by default.
  for (const scoring_call& c : script.calls) {
    EXPECT_EQ(c.nb_count, 60);
    EXPECT_EQ(c.scored, 30);
  }
}

TEST(SelectionGrids, KValuesAreLimitedToTheTrainingSetAndKPFollowsThem) {
  lkm_param lkm;
  int k[] = {50, 600, 5000};
  lkm.k_grid = k;
  lkm.k_grid_count = 3;
  lkm.kp_fraction = 0.25;
  const selection_grids g = selection_grids_of(lkm, 600);
  EXPECT_EQ(g.k, (std::vector<int>{50, 600, 600}));
  EXPECT_EQ(g.kp, (std::vector<int>{12, 150, 150}));
}

}  // namespace
