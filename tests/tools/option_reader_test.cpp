// The shared option reader and the programs' parsers, driven in-process.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "svm/trained_svm.h"
#include "tools/common/option_reader.h"
#include "tools/knn/options.h"
#include "tools/knnsvm/options.h"
#include "tools/noise/options.h"
#include "tools/predict/options.h"
#include "tools/train/options.h"

namespace {

// argv of a command line; argv[0] is the program name.
struct command_line {
  std::vector<std::string> words;
  std::vector<const char*> argv;
  // "prog" goes in before any pointer is taken, since inserting can move the strings and leave
  // earlier c_str() results dangling. For the same reason words must stay unchanged, and this
  // object alive, for as long as a parser uses argv.
  explicit command_line(std::vector<std::string> args) : words(std::move(args)) {
    words.insert(words.begin(), "prog");
    for (const std::string& w : words) argv.push_back(w.c_str());
  }
  // argv gets no closing null pointer here, unlike the argv of main, so this count is the one
  // bound a reader has.
  int argc() const { return static_cast<int>(argv.size()); }
};

// One option of each plain kind plus a custom handler, enough to drive the option walk without any
// program's parser.
struct small_table {
  int k = 0;
  double g = 0;
  bool silent = false;
  // The entries hold the addresses of this object's fields, so the object must stay in place while
  // the table is in use.
  option_table table() {
    return {
        int_option('K', &k),
        real_option('g', &g),
        equals_one_option('S', &silent),
        {'v', [](const char*, const char* value) {
           // A handler answers with an error text, and an empty one means the value is accepted.
           // "-v 1" reads 1, which is below 2, so "need two\n" has to come back as the error_note
           // of the walk.
           return std::string(read_int(value) < 2 ? "need two\n" : "");
         }},
    };
  }
};

TEST(OptionReader, OutcomesOfTheOptionWalk) {
  struct case_ {
    std::vector<std::string> args;
    parse_outcome outcome;
    // An index into argv, where "prog" is 0. For -K 3 a -g the option and its value take 1 and 2,
    // so the result is 3, the place of "a"; the -g behind it is not read as an option, or its
    // missing value would be an error.
    int next_argument;  // checked for parsed outcomes
    char letter;        // checked for unknown_option
    std::string error_note;
  };
  // An option as the last word has no value and is a usage error, even after a good option. A lone
  // "-" still counts as an option: its second character is the string's closing '\0', which
  // becomes the reported letter.
  const std::vector<case_> cases = {
      {{}, parse_outcome::parsed, 1, 0, ""},
      {{"file"}, parse_outcome::parsed, 1, 0, ""},
      {{"-K", "3", "a", "-g"}, parse_outcome::parsed, 3, 0, ""},
      // Only the second character counts, and a value may begin with '-'.
      {{"-Kxyz", "-3", "a"}, parse_outcome::parsed, 3, 0, ""},
      {{"-K"}, parse_outcome::usage_error, 0, 0, ""},
      {{"-K", "3", "-g"}, parse_outcome::usage_error, 0, 0, ""},
      {{"-x", "1", "a"}, parse_outcome::unknown_option, 0, 'x', ""},
      {{"-", "1", "a"}, parse_outcome::unknown_option, 0, '\0', ""},
      {{"-v", "1", "-x", "1"}, parse_outcome::usage_error, 0, 0, "need two\n"},
      // The first failure wins.
      {{"-x", "1", "-v", "1"}, parse_outcome::unknown_option, 0, 'x', ""},
      // An empty argument does not begin with '-' and ends the options.
      {{"", "-K", "3"}, parse_outcome::parsed, 1, 0, ""},
  };
  for (const case_& c : cases) {
    // A fresh table for each row, so that no value carries over from the row before.
    small_table t;
    command_line cl(c.args);
    const parse_result r = read_options(cl.argc(), cl.argv.data(), t.table());
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error_note, c.error_note);
    if (c.outcome == parse_outcome::parsed) {
      EXPECT_EQ(r.next_argument, c.next_argument);
    }
    if (c.outcome == parse_outcome::unknown_option) {
      EXPECT_EQ(r.letter, c.letter);
    }
  }
}

TEST(OptionReader, ValuesAreAppliedInOrderAndLastOneWins) {
  small_table t;
  // -K comes twice with -g between, so 7 can only win if the values are stored in the order of the
  // words. The word "in" ends the options.
  command_line cl({"-K", "3", "-g", "0.25", "-K", "7", "-S", "1", "in"});
  const parse_result r = read_options(cl.argc(), cl.argv.data(), t.table());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(t.k, 7);
  // 0.25 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(t.g, 0.25);
  EXPECT_TRUE(t.silent);
}

// Reading stops at the first character that does not fit the number, and text without a leading
// number gives 0 rather than an error. Integers beyond the range stop at INT_MAX or INT_MIN
// instead of wrapping.
TEST(OptionReader, NumbersAreReadFromTheStart) {
  EXPECT_EQ(read_int("12abc"), 12);
  EXPECT_EQ(read_int("abc"), 0);
  EXPECT_EQ(read_int("-4"), -4);
  EXPECT_EQ(read_int("1.9"), 1);
  EXPECT_EQ(read_int("99999999999"), INT_MAX);
  EXPECT_EQ(read_int("-99999999999"), INT_MIN);
  EXPECT_EQ(read_double("2.5x"), 2.5);
  EXPECT_EQ(read_double("x"), 0.0);
  EXPECT_EQ(read_double("1e-3"), 0.001);
}

TEST(OptionReader, ListsSplitAtEveryColon) {
  int count = 0;
  // Four colons make five items. The empty item between the two adjacent colons and the "x" both
  // read as 0, so no item is dropped and positions stay aligned with the text.
  double* reals = read_double_list("1:0.5::x:-2", &count, "list");
  // An ASSERT, because the loop below indexes both arrays up to count and expected has just five
  // elements.
  ASSERT_EQ(count, 5);
  const double expected[] = {1, 0.5, 0, 0, -2};
  for (int i = 0; i < count; ++i) EXPECT_EQ(reals[i], expected[i]) << i;
  // The caller owns the returned list and releases it with std::free, so delete[] would be the
  // wrong call.
  std::free(reals);

  // Empty text has no colon and so is still one item, read as 0; the count is 1 and not 0.
  int* ints = read_int_list("", &count, "list");
  ASSERT_EQ(count, 1);
  EXPECT_EQ(ints[0], 0);
  std::free(ints);
}

TEST(OptionReader, RepeatedListAndWeightOptions) {
  svm_settings s;
  double* grid = nullptr;
  int grid_count = 0;
  const option_table table = {class_weight_option(&s),
                              real_list_option('C', &grid, &grid_count, "grid")};
  // The label is the rest of the option word and the weight is the next word: -w1 5 gives label 1
  // and weight 5, -w-1 0.5 gives label -1 and weight 0.5.
  command_line cl({"-C", "1:2:3", "-w1", "5", "-C", "4", "-w-1", "0.5", "in"});
  ASSERT_TRUE(read_options(cl.argc(), cl.argv.data(), table).ok());
  ASSERT_EQ(grid_count, 1);  // the second -C replaces the first list
  EXPECT_EQ(grid[0], 4);
  // Unlike the list option, which starts over each time, weight options add up, and labels and
  // weights stay paired by index in the order given.
  ASSERT_EQ(s.weight_count, 2);
  EXPECT_EQ(s.weight_labels[0], 1);
  EXPECT_EQ(s.weights[0], 5);
  EXPECT_EQ(s.weight_labels[1], -1);
  EXPECT_EQ(s.weights[1], 0.5);
  std::free(grid);
  std::free(s.weight_labels);
  std::free(s.weights);
}

TEST(OptionReader, ReportPrintsWhatTheProgramsPrint) {
  struct case_ {
    parse_result result;
    std::string out, err;
  };
  // An unknown option is built by hand because its message needs the letter; the other rows use
  // the helper functions.
  parse_result unknown;
  unknown.outcome = parse_outcome::unknown_option;
  unknown.letter = 'q';
  // Usage goes to standard output and the reason to standard error. An output note comes before
  // the usage text, and a bad value prints no usage at all, as the form of the command line was
  // right.
  const std::vector<case_> cases = {
      {unknown, "USAGE\n", "Unknown option: -q\n"},
      {usage_error(), "USAGE\n", ""},
      {usage_error("why\n", "\n\nmissing\n\n"), "\n\nmissing\n\nUSAGE\n", "why\n"},
      {bad_value("bad -K\n"), "", "bad -K\n"},
  };
  for (const case_& c : cases) {
    // googletest allows one capture per stream at a time, so both streams must be fetched within
    // the same pass or the next one could not start.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = report_parse_failure(c.result, "USAGE\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(status, 1);
  }
}

// Every program with -v refuses more folds than samples once the set is read;
// below 2 folds there is no cross-validation and nothing to check.
TEST(OptionReader, FoldCountCheckedAgainstTheSamples) {
  struct case_ {
    int nfold, samples;
    bool ok;
  };
  // Equal counts pass, as {2, 2} shows, and one fold more than there are samples is refused. With
  // -1 or 0 folds the sample count does not matter, not even when it is 0.
  for (const case_& c : std::vector<case_>{
           {-1, 0, true}, {0, 1, true}, {2, 2, true}, {3, 600, true}, {4, 3, false}, {2, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.nfold) + " folds, " + std::to_string(c.samples) + " samples");
    const parse_result r = check_fold_count(c.nfold, c.samples);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.outcome, parse_outcome::bad_value);
      EXPECT_EQ(r.error_note, "n-fold cross validation: n must not exceed the number of samples (" +
                                  std::to_string(c.samples) + ")\n");
    }
  }
}

// The programs' own checks keep their order: Tovu-SVM-train refuses a bad
// value before it misses the file arguments, Kelmo misses its files first.
TEST(ProgramParsers, ChecksComeInEachProgramsOrder) {
  {
    svm_settings s;
    lkm_param lkm;
    train_files files;
    // Both faults at once, a K of 0 and no file names, so the outcome tells which check ran first.
    command_line cl({"-K", "0"});
    EXPECT_EQ(parse_train_options(cl.argc(), cl.argv.data(), &s, &lkm, &files).outcome,
              parse_outcome::bad_value);
  }
  {
    svm_settings s;
    lkm_param lkm;
    kelmo_files files;
    // One file name of the three words is given and K is 0 as well. The note about the testing
    // file shows that the value had not been judged yet.
    command_line cl({"-K", "0", "train"});
    const parse_result r = parse_kelmo_command_line(cl.argc(), cl.argv.data(), &s, &lkm, &files);
    EXPECT_EQ(r.outcome, parse_outcome::usage_error);
    EXPECT_EQ(r.output_note, "\n\nTesting input file missing!!!\n\n");
  }
  {
    predict_options o;
    // All three file names are present here, so the refusal can only come from a value.
    command_line cl({"-T", "2", "-K", "0", "t", "m", "o"});
    EXPECT_EQ(parse_predict_options(cl.argc(), cl.argv.data(), &o).outcome,
              parse_outcome::bad_value);
  }
}

TEST(ProgramParsers, TrainingDefaultsAndDerivedValues) {
  svm_settings s;
  lkm_param lkm;
  train_files files;
  command_line cl({"-t", "1", "-K", "9", "-P", "0.3", "-S", "1", "in", "model"});
  ASSERT_TRUE(parse_train_options(cl.argc(), cl.argv.data(), &s, &lkm, &files).ok());
  EXPECT_EQ(s.gamma, 1);  // a polynomial kernel with the default negative gamma
  // The product is about 2.7 and the fraction is cut off, not rounded, which would give 3.
  EXPECT_EQ(lkm.KP, 2);   // 9 * 0.3 truncated
  EXPECT_TRUE(lkm.silent);
  // lkm keeps a pointer to the caller's settings, not a copy, so s must outlive lkm.
  EXPECT_EQ(lkm.param, &s);
  EXPECT_EQ(files.input_name, "in");
  EXPECT_EQ(files.model_name, "model");
}

// One parse of a noise-reduction command line, owning what the parser
// allocates.
struct noise_parse {
  svm_settings s;
  lkm_param lkm;
  noise_files files;
  parse_result result;

  noise_parse(bool ostrel, std::vector<std::string> args) {
    // The file names are added here, so callers pass options only. They come last because the
    // first word without '-' ends the options.
    args.insert(args.end(), {"in", "out"});
    command_line cl(args);
    result = ostrel ? parse_ostrel_options(cl.argc(), cl.argv.data(), &s, &lkm, &files)
                    : parse_knnsvm_nr_options(cl.argc(), cl.argv.data(), &s, &lkm, &files);
  }
  // A copy would free the same arrays twice, and its lkm.param would still point at the settings
  // of the first object.
  noise_parse(const noise_parse&) = delete;
  noise_parse& operator=(const noise_parse&) = delete;
  ~noise_parse() {
    std::free(lkm.c_grid);
    std::free(lkm.g_grid);
    std::free(lkm.k_grid);
    std::free(s.weight_labels);
    std::free(s.weights);
  }
  // A negative count means that no list was given. It must be caught before g + count is formed,
  // which would be an invalid range.
  std::vector<double> grid(const double* g, int count) const {
    return count < 0 ? std::vector<double>{} : std::vector<double>(g, g + count);
  }
  std::vector<double> c_grid() const { return grid(lkm.c_grid, lkm.c_grid_count); }
  std::vector<double> g_grid() const { return grid(lkm.g_grid, lkm.g_grid_count); }
  std::vector<int> k_grid() const {
    return lkm.k_grid_count < 0 ? std::vector<int>{}
                                : std::vector<int>(lkm.k_grid, lkm.k_grid + lkm.k_grid_count);
  }
};

TEST(ProgramParsers, NoiseToolDefaults) {
  // Both tools go through the same checks; where their defaults differ, the expected value is
  // chosen by ostrel.
  for (bool ostrel : {true, false}) {
    SCOPED_TRACE(ostrel ? "Ostrel" : "KelmoSVM-nr");
    const noise_parse p(ostrel, {});
    ASSERT_TRUE(p.result.ok());
    EXPECT_EQ(p.files.input, "in");
    EXPECT_EQ(p.files.edited, "out");
    EXPECT_EQ(p.lkm.param, &p.s);
    EXPECT_EQ(p.s.svm_type, C_SVC);
    EXPECT_EQ(p.s.kernel_type, RBF);
    EXPECT_EQ(p.s.gamma, ostrel ? -0.5 : 0.0);
    EXPECT_EQ(p.s.C, 100);
    EXPECT_EQ(p.s.cache_mb, 100);
    EXPECT_EQ(p.s.degree, 3);
    EXPECT_EQ(p.s.coef0, 0);
    EXPECT_EQ(p.s.tolerance, 0.001);
    EXPECT_EQ(p.s.shrinking, 1);
    EXPECT_EQ(p.s.weight_count, 0);
    EXPECT_EQ(p.lkm.K, 1000);
    EXPECT_EQ(p.lkm.KP, 500);
    EXPECT_EQ(p.lkm.relaxation, 3);
    EXPECT_EQ(p.lkm.score_all_inner, ostrel ? 1 : 0);  // the editing method
    EXPECT_EQ(p.lkm.balance_threshold, ostrel ? 0.0 : 0.33);
    EXPECT_FALSE(p.lkm.conservative);
    EXPECT_FALSE(p.lkm.silent);
    EXPECT_EQ(p.lkm.selection_mode, 0);
    EXPECT_EQ(p.lkm.nfold, 0);
    // The count of -1 marks a grid that was not given, which the helpers of noise_parse turn into
    // an empty vector.
    EXPECT_EQ(p.lkm.c_grid_count, -1);
    EXPECT_EQ(p.lkm.g_grid_count, -1);
    EXPECT_EQ(p.lkm.k_grid_count, -1);
  }
}

TEST(ProgramParsers, OstrelDerivedValues) {
  struct case_ {
    std::vector<std::string> args;
    int KP;
    double gamma;
    bool conservative, silent;
    std::vector<double> c_grid, g_grid;  // empty: no list
    std::vector<int> k_grid;
  };
  // Without -P, KP is half of K: 500 for the default 1000, and 20 for -K 40. A gamma given as 0.25
  // survives -t 1, while the negative default becomes 1. -S 2 leaves silent off, since only 1
  // turns it on. In the last row the missing gamma grid is {1}, so the polynomial gamma has to be
  // settled before the grids are filled.
  const std::vector<case_> cases = {
      {{"-K", "9", "-P", "0.3"}, 2, -0.5, false, false, {}, {}, {}},  // 9 * 0.3 truncated
      {{"-K", "10", "-P", "3"}, 10, -0.5, false, false, {}, {}, {}},  // at most K
      {{"-t", "1"}, 500, 1, false, false, {}, {}, {}},
      {{"-t", "1", "-g", "0.25"}, 500, 0.25, false, false, {}, {}, {}},
      {{"-O", "2", "-S", "2"}, 500, -0.5, true, false, {}, {}, {}},
      {{"-O", "-1", "-S", "1"}, 500, -0.5, false, true, {}, {}, {}},
      // -L 1: each grid left out is the one current value
      {{"-L", "1", "-M", "3", "-K", "40", "-c", "5", "-g", "-0.3"},
       20, -0.3, false, false, {5}, {-0.3}, {40}},
      {{"-L", "1", "-M", "3", "-t", "1", "-C", "1:10", "-N", "7:9"},
       500, 1, false, false, {1, 10}, {1}, {7, 9}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const noise_parse p(true, c.args);
    ASSERT_TRUE(p.result.ok()) << p.result.error_note;
    EXPECT_EQ(p.lkm.KP, c.KP);
    EXPECT_LE(p.lkm.kp_fraction, 1);  // so the KP of every selected K stays within it
    EXPECT_EQ(p.s.gamma, c.gamma);
    EXPECT_EQ(p.lkm.conservative, c.conservative);
    EXPECT_EQ(p.lkm.silent, c.silent);
    EXPECT_EQ(p.c_grid(), c.c_grid);
    EXPECT_EQ(p.g_grid(), c.g_grid);
    EXPECT_EQ(p.k_grid(), c.k_grid);
  }
}

TEST(ProgramParsers, KnnSvmNrDerivesNothingButThePolynomialGamma) {
  // With Ostrel's rules K = 9 would change KP and the missing -N would become a grid of one. Here
  // KP stays at its default 500 and the K grid stays absent.
  const noise_parse p(false, {"-K", "9", "-L", "1", "-M", "2", "-C", "1:2", "-G", "0.5"});
  ASSERT_TRUE(p.result.ok()) << p.result.error_note;
  EXPECT_EQ(p.lkm.KP, 500);
  EXPECT_EQ(p.lkm.k_grid_count, -1);
  EXPECT_EQ(p.c_grid(), (std::vector<double>{1, 2}));
  // A negative gamma is replaced for the polynomial kernel even when the user typed it.
  const noise_parse poly(false, {"-t", "1", "-g", "-2"});
  EXPECT_EQ(poly.s.gamma, 1);
}

// K' = K * P must be an int, for -K and for every K of the -N grid: a product
// beyond the int range or nan is refused instead of converted; the largest
// K' still is one.
TEST(ProgramParsers, TrainingAssignmentSizeMustFitAnInt) {
  // The -N rows need each K checked: with P = 1.5, K = 10 gives 15 and fits, but 2000000000 gives
  // 3000000000 and does not. A negative product such as 1000 * -0.5 = -500 is an int and passes
  // this check.
  const struct {
    std::vector<std::string> args;
    bool accepted;
  } cases[] = {
      {{"-K", "1000", "-P", "1e300"}, false},
      {{"-K", "1000", "-P", "-1e300"}, false},
      {{"-K", "1000", "-P", "nan"}, false},
      {{"-K", "1000", "-P", "inf"}, false},
      {{"-K", "2147483647", "-P", "1.5"}, false},
      {{"-L", "1", "-M", "5", "-N", "10:2000000000", "-P", "1.5"}, false},
      {{"-K", "2147483647", "-P", "1"}, true},
      {{"-K", "1000", "-P", "-0.5"}, true},
      {{"-L", "1", "-M", "5", "-N", "10:2000000000", "-P", "1"}, true},
  };
  for (const auto& c : cases) {
    svm_settings s;
    lkm_param lkm;
    train_files files;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"in", "model"});
    command_line cl(args);
    const parse_result r = parse_train_options(cl.argc(), cl.argv.data(), &s, &lkm, &files);
    EXPECT_EQ(r.ok(), c.accepted) << ::testing::PrintToString(c.args);
    if (!c.accepted) {
      // The product has to be refused while it is still a double, because converting one outside
      // the int range, or nan, is undefined behaviour in C++.
      EXPECT_EQ(r.outcome, parse_outcome::bad_value);
      EXPECT_EQ(r.error_note, "assignment size K*P (-K, -N, -P) must lie within the int range\n");
    }
    // The arrays are freed after a refusal too, since options read before the bad value was found
    // may already have allocated them.
    free_settings_arrays(&s);
    std::free(lkm.c_grid);
    std::free(lkm.g_grid);
    std::free(lkm.k_grid);
  }
}

// Costs the solver cannot converge with, and tolerances it cannot stop at,
// are refused with the other values, before any data is read, by every
// program that trains SVMs. Grid costs count only when a selection uses
// them; a negative weight (the automatic one) stays valid.
TEST(ProgramParsers, UnusableCostsAndTolerancesAreRefused) {
  const std::string cost = "cost -c must be a positive finite number\n";
  const std::string grid = "every C value of -C must be a positive finite number\n";
  const std::string tolerance = "stopping tolerance -e must be > 0\n";
  // The product is what must be finite, not the weight alone. A weight of 100 with a grid cost of
  // 1e307 gives 1e309, above the largest double of about 1.8e308, though both factors are finite.
  const std::string weight1 = "class weight -w1 times the cost (-c, -C) must be a finite number\n";
  const struct {
    std::vector<std::string> args;
    std::string train_error, noise_error;  // empty: accepted
    // Compared just for the rows that begin with -c; in the others the empty text is a filler, not
    // a claim that KelmoSVM accepts them.
    std::string knnsvm_error;              // KelmoSVM takes -c alone
  } cases[] = {
      {{"-c", "inf"}, cost, cost, "The cost C (-c) must be a positive finite number.\n"},
      {{"-c", "nan"}, cost, cost, "The cost C (-c) must be a positive finite number.\n"},
      {{"-c", "0"}, cost, cost, "The cost C (-c) must be a positive finite number.\n"},
      {{"-c", "-1"}, cost, cost, "The cost C (-c) must be a positive finite number.\n"},
      {{"-c", "1e308"}, "", "", ""},
      {{"-e", "0"}, tolerance, tolerance, ""},
      {{"-e", "-1"}, tolerance, tolerance, ""},
      {{"-e", "nan"}, tolerance, tolerance, ""},
      {{"-e", "1e-9"}, "", "", ""},
      {{"-w1", "inf"}, weight1, weight1, ""},
      {{"-w1", "1e307"}, weight1, weight1, ""},
      {{"-w1", "-1"}, "", "", ""},
      {{"-L", "1", "-M", "2", "-C", "1:inf", "-G", "1"}, grid, grid, ""},
      {{"-L", "1", "-M", "2", "-C", "1:0", "-G", "1"}, grid, grid, ""},
      {{"-L", "1", "-M", "2", "-C", "1:1e307", "-G", "1", "-w1", "100"}, weight1, weight1, ""},
      {{"-C", "nan"}, "", "", ""},  // no selection: the grid is not used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    {
      svm_settings s;
      lkm_param lkm;
      train_files files;
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"in", "model"});
      command_line cl(args);
      const parse_result r = parse_train_options(cl.argc(), cl.argv.data(), &s, &lkm, &files);
      EXPECT_EQ(r.error_note, c.train_error);
      // The expected outcome follows from the text: an empty one stands for a parsed line, any
      // other for a bad value.
      EXPECT_EQ(r.outcome, c.train_error.empty() ? parse_outcome::parsed : parse_outcome::bad_value);
      free_settings_arrays(&s);
      std::free(lkm.c_grid);
      std::free(lkm.g_grid);
      std::free(lkm.k_grid);
    }
    for (bool ostrel : {true, false}) {
      // noise_parse adds its own file names and frees its arrays, so the row's options go in
      // unchanged and nothing is released here.
      const noise_parse p(ostrel, c.args);
      EXPECT_EQ(p.result.error_note, c.noise_error) << (ostrel ? "Ostrel" : "KelmoSVM-nr");
    }
    if (c.args[0] == "-c") {
      svm_settings s;
      lkm_param lkm;
      knnsvm_files files;
      std::vector<std::string> args = c.args;
      // This parser takes three file names, so the words differ from those of the training call
      // above.
      args.insert(args.end(), {"train", "test", "out"});
      command_line cl(args);
      const parse_result r = parse_knnsvm_options(cl.argc(), cl.argv.data(), s, lkm, files);
      EXPECT_EQ(r.error_note, c.knnsvm_error);
    }
  }
}

}  // namespace
