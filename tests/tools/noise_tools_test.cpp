// End-to-end runs of Ostrel and KelmoSVM-nr on small datasets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// Compared byte for byte with standard output, so every space, tab and spelling here is part of
// the expectation and changes only together with the program's own text.
const char* const ostrel_usage =
    "Usage: Ostrel [options] input_dataset_file edited_dataset_file\n"
    "options:\n"
    "-K neighborhood size k\n"
    "-P assignement neighborhood size as fraction of K such that: K'=K*P (default 0.5)\n"
    "-t kernel_type : set type of kernel function (default 2)\n"
    "\t0 -- linear: u'*v\n"
    "\t1 -- polynomial: (gamma*u'*v + coef0)^degree\n"
    "\t2 -- radial basis function: exp(-gamma*|u-v|^2)\n"
    "-L local model selection (default 0)\n"
    "\t0 -- no local model selecion \n"
    "\t1 -- local model selection on C K and kernel parameters on -M local models (the ranges are "
    "specified with -C -G -N)\n"
    "-R relaxation parameter for cover trees (default 3)\n"
    "-d degree : set degree in kernel function (default 3)\n"
    "-g gamma : set gamma (locally) in kernel function, negative values for estimation based on "
    "histogram of distances (default = -0.5 for RBF, default = 1 for polynomial kernels)\n"
    "-r coef0 : set coef0 in kernel function (default 0)\n"
    "-c cost : set the parameter C of C-SVC, epsilon-SVR, and nu-SVR (default 1)\n"
    "-C c values for local grid model selection separated by ':' \n"
    "-G G values for local grid model selection separated by ':' \n"
    "-N K values for local grid model selection separated by ':' \n"
    "-M number of local models used for local model selection \n"
    "-wi weight: set the parameter C of class i to weight*C, for C-SVC (default 1)\n"
    "-S silent mode (default 0)\n";

// Matched exactly like the Ostrel text. UsageTextsAndUnknownLetters picks between the two by
// program name.
const char* const knnsvm_nr_usage =
    "Usage: KelmoSVM-nr [options] input_dataset_file utput_edited_dataset_file \n"
    "options:\n"
    "-R relaxation parameter for cover trees (default 1)\n"
    "-K neighborhood size k\n"
    "-t kernel_type : set type of kernel function (default 2)\n"
    "\t0 -- linear: u'*v\n"
    "\t1 -- polynomial: (gamma*u'*v + coef0)^degree\n"
    "\t2 -- radial basis function: exp(-gamma*|u-v|^2)\n"
    "-c cost : set the parameter C of C-SVC, epsilon-SVR, and nu-SVR (default 1)\n"
    "-d degree : set degree in kernel function (default 3)\n"
    "-g gamma : set gamma (locally) in kernel function, negative values for estimation based on "
    "histogram of distances (default = -0.5 for RBF, default = 1 for polynomial kernels)\n"
    "-r coef0 : set coef0 in kernel function \n";

// One two-feature sample. `dataset` writes a and b as features 1 and 2, and `edited_line` predicts
// how the same sample looks after an edit.
struct point {
  int label;
  double a, b;
};

// Two round clusters far apart, label -1 around (0, 0) and 1 around (4, 4),
// coordinates with three decimals; the samples listed in `flipped` carry the
// other cluster's label.
std::vector<point> two_clusters(int n, unsigned seed, const std::set<int>& flipped = {}) {
  // The seed makes the points repeatable, but the standard leaves the distribution's algorithm to
  // the library, so another library may draw other points. Tests therefore compute expected files
  // from the returned points instead of hard-coding coordinates.
  std::mt19937 gen(seed);
  // Both bounds are included, so one cluster fills the square from 0 to 1 and the other from 4 to
  // 5. Two samples of one cluster are at most about 1.41 apart, samples of different clusters at
  // least about 4.24.
  std::uniform_int_distribution<int> milli(0, 1000);
  std::vector<point> points;
  for (int i = 0; i < n; ++i) {
    // Even indices go to the first cluster and odd ones to the second, so an index in `flipped`
    // also tells where the wrong label lands: 7 becomes a -1 among the 1s, 30 a 1 among the -1s.
    const int cluster = i % 2;
    // a is drawn before b, and both before the label is settled, so flipping a sample leaves all
    // coordinates as they were. Three decimals below 10 also fit in the six significant digits
    // that both the stream and %g print.
    const double a = 4 * cluster + milli(gen) / 1000.0, b = 4 * cluster + milli(gen) / 1000.0;
    int label = cluster ? 1 : -1;
    if (flipped.count(i)) label = -label;
    points.push_back({label, a, b});
  }
  return points;
}

// Writes one line per sample in index order, such as "-1 1:0.123 2:0.456". That order is what the
// ids and flags in the edited output refer to.
std::string dataset(const std::vector<point>& points) {
  std::ostringstream text;
  for (const point& p : points) text << p.label << " 1:" << p.a << " 2:" << p.b << "\n";
  return text.str();
}

// Gives the line without its newline, so that `check_edited` can append the "#id" comment first.
// Label -1 at (0.5, 0.25) gives "-1.000000", "1:0.5" and "2:0.25", each followed by a tab.
std::string edited_line(const point& p) {
  char line[128];
  std::snprintf(line, sizeof line, "%f\t1:%g\t2:%g\t", static_cast<double>(p.label), p.a, p.b);
  return line;
}

// A newline at the end of the text adds no empty last line, and empty text gives no lines, so the
// size of the result can serve as a sample count.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class NoiseTools : public testing::Test {
 protected:
  // Must stay declared before `input` and `edited`: members are initialised in declaration order
  // and both paths come from `dir`. googletest builds a new fixture for each test, so no test sees
  // another's files.
  temp_dir dir;
  std::string input = dir.file("input.txt"), edited = dir.file("edited.txt");

  // Takes the options without file names and adds the two datasets at the end, where the usage
  // texts place them. Tests that need missing or different names call `run_program` directly.
  program_result run(const std::string& program, std::vector<std::string> options) {
    options.insert(options.end(), {input, edited});
    return run_program(program, options);
  }

  // The removal flags a run wrote, read back from the ".id" file.
  std::vector<int> id_flags() {
    // Entry i belongs to input sample i, 1 meaning removed. A line that holds no number makes
    // std::stoi throw, which fails the test.
    std::vector<int> flags;
    for (const std::string& line : lines_of(read_file(edited + ".id"))) flags.push_back(std::stoi(line));
    return flags;
  }

  // Checks that the edited file holds exactly the kept samples in input
  // order, with "#id" comments or without, and returns the removed ones.
  std::set<int> check_edited(const std::vector<point>& points, const std::set<int>& removed,
                             bool comments) {
    // The whole file is rebuilt and compared as one string, so a wrong order, an extra line or a
    // missing trailing tab fails as surely as a wrong sample.
    std::string expected;
    for (int i = 0; i < static_cast<int>(points.size()); ++i) {
      if (removed.count(i)) continue;
      expected += edited_line(points[i]);
      // Ids are zero-based and written negated: sample 30 ends in "#-30", while sample 0 gives
      // plain "#0".
      if (comments) expected += "#" + std::to_string(-i) + "\t";
      expected += "\n";
    }
    EXPECT_EQ(read_file(edited), expected);
    return removed;
  }

  // The samples the "#id" comments of the edited file leave out.
  std::set<int> removed_by_comments(int n) {
    // Starts with every index and strikes out those found in the file. A line without a readable
    // comment thus leaves its sample counted as removed, and a following `check_edited` then
    // reports the difference.
    std::set<int> removed;
    for (int i = 0; i < n; ++i) removed.insert(i);
    // The comment must be the last thing on the line, closed by a tab; `lines_of` has already
    // dropped the newline. From "#-30" the captured -30 is negated again and 30 is erased.
    const std::regex comment("#(-?[0-9]+)\t$");
    for (const std::string& line : lines_of(read_file(edited))) {
      std::smatch m;
      if (std::regex_search(line, m, comment)) removed.erase(-std::stoi(m[1]));
    }
    return removed;
  }
};

// Both kinds of bad command line end with status 1 and the usage text on standard output. Only an
// unknown letter also writes to standard error; too few arguments leave it empty.
TEST_F(NoiseTools, UsageTextsAndUnknownLetters) {
  write_file(input, dataset(two_clusters(10, 1)));
  struct case_ {
    std::string program;
    std::vector<std::string> args;
    std::string err;
  };
  // These argument lists go to `run_program` as they stand, because `run` would supply the very
  // file names that some cases leave out.
  const std::vector<case_> cases = {
      {"Ostrel", {}, ""},
      {"Ostrel", {input}, ""},  // the edited dataset name is required
      {"Ostrel", {"-K"}, ""},
      {"Ostrel", {"-x", "1", input, edited}, "Unknown option: -x\n"},
      {"Ostrel", {"-b", "1", input, edited}, "Unknown option: -b\n"},
      {"KelmoSVM-nr", {}, ""},
      {"KelmoSVM-nr", {input}, ""},
      {"KelmoSVM-nr", {"-K", "3", "-g"}, ""},
      // listed in the usage text, but unknown
      {"KelmoSVM-nr", {"-d", "2", input, edited}, "Unknown option: -d\n"},
      {"KelmoSVM-nr", {"-r", "1", input, edited}, "Unknown option: -r\n"},
      // Ostrel's own letters
      {"KelmoSVM-nr", {"-T", "2", input, edited}, "Unknown option: -T\n"},
      {"KelmoSVM-nr", {"-P", "0.5", input, edited}, "Unknown option: -P\n"},
      {"KelmoSVM-nr", {"-O", "1", input, edited}, "Unknown option: -O\n"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args));
    const program_result r = run_program(c.program, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.program == "Ostrel" ? ostrel_usage : knnsvm_nr_usage);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(read_file(edited), "");
}

// Here the options are known but their values are not usable. Unlike the cases above, standard
// output must stay empty: the reason goes to standard error and no usage text is printed.
TEST_F(NoiseTools, ValuesNoRunCanUseAreRefused) {
  write_file(input, dataset(two_clusters(10, 1)));
  struct case_ {
    std::string program;
    std::vector<std::string> options;
    std::string named;  // a part of the message
  };
  // Mostly just the option's name is looked for, which leaves the wording of the messages free.
  // The -R case of 1000001 also pins the limit, being one above it.
  const std::vector<case_> cases = {
      {"Ostrel", {"-K", "0"}, "-K"},
      {"Ostrel", {"-R", "-1"}, "-R"},
      {"KelmoSVM-nr", {"-R", "1000001"}, "-R must be <= 1000000"},
      {"Ostrel", {"-t", "3"}, "-t"},
      {"Ostrel", {"-L", "1"}, "-M"},
      {"Ostrel", {"-L", "1", "-M", "0"}, "-M"},
      {"KelmoSVM-nr", {"-K", "-2"}, "-K"},
      {"KelmoSVM-nr", {"-L", "1", "-C", "1:10"}, "-M"},
      {"Ostrel", {"-L", "1", "-M", "2", "-N", "5:0"}, "-N"},
      // K' = K * P must be an int
      {"Ostrel", {"-P", "nan"}, "-P"},
      {"Ostrel", {"-P", "-1e300"}, "-P"},
      // KelmoSVM-nr fills in no grid: -L 1 needs -C, and -G with the RBF kernel
      {"KelmoSVM-nr", {"-L", "1", "-M", "2", "-G", "1"}, "-C"},
      {"KelmoSVM-nr", {"-L", "1", "-M", "2", "-C", "1"}, "-G"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.options));
    const program_result r = run(c.program, c.options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
  }
  // Checked once after all cases, since they share one output path: no refused run may have left
  // samples in it.
  EXPECT_EQ(read_file(edited), "");
}

TEST_F(NoiseTools, MajorityMethodsWriteIdCommentsAndCountAfterTheFileName) {
  // Sample 7 lies in the second cluster and 30 in the first, so each is the only wrong label among
  // the 30 samples around it.
  const std::vector<point> points = two_clusters(60, 2, {7, 30});
  write_file(input, dataset(points));
  for (const char* method : {"2", "3"}) {
    SCOPED_TRACE(method);
    const program_result r = run("Ostrel", {"-T", method, "-K", "7", "-S", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Other samples may go along with the flipped ones, so the set is read back from the output.
    // The comparison after it then proves order and format, and the printed count must equal the
    // size of this set.
    const std::set<int> removed = removed_by_comments(60);
    // Both flipped samples sit among seven neighbours of the other label.
    EXPECT_TRUE(removed.count(7) && removed.count(30)) << testing::PrintToString(removed);
    check_edited(points, removed, true);
    EXPECT_EQ(r.out, edited + "\ndeleted " + std::to_string(removed.size()) + "\n");
  }
}

// A minority class whose every neighbourhood the majority outvotes is
// edited away entirely: the edited file is written as before, and one line
// on standard error names the class and its count. An edit that keeps a
// sample of every class says nothing.
TEST_F(NoiseTools, AnEditThatRemovesAWholeClassSaysSo) {
  std::vector<point> points = two_clusters(40, 5);
  // Multiples of 8 are all even, so the five positives (0, 8, 16, 24, 32) share the first cluster
  // with 15 negatives, and the second cluster is negative throughout. The 5 in the warning comes
  // from this pattern.
  for (int i = 0; i < 40; ++i) points[i].label = i % 8 == 0 ? 1 : -1;  // 5 positives, spread out
  write_file(input, dataset(points));
  const std::string warning = "Warning: the edit removed every sample of class 1 (5 samples)\n";
  // Ostrel has to be given -g 0 because its default of -0.5 asks for an estimate per
  // neighbourhood; KelmoSVM-nr gets the same constant kernel without any option.
  const struct {
    const char* program;
    std::vector<std::string> options;
  } runs[] = {
      {"Ostrel", {"-T", "2"}},
      {"Ostrel", {"-T", "3"}},
      {"Ostrel", {"-T", "0", "-g", "0"}},
      {"KelmoSVM-nr", {}},  // gamma 0: a constant kernel predicts the majority
  };
  for (const auto& run_case : runs) {
    SCOPED_TRACE(std::string(run_case.program) + " " + testing::PrintToString(run_case.options));
    std::vector<std::string> options = run_case.options;
    options.insert(options.end(), {"-S", "1"});
    const program_result r = run(run_case.program, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warning);
    // rfind with position 0 can only match at the start of the line, so this is a prefix test:
    // each line left must carry label -1.
    for (const std::string& line : lines_of(read_file(edited))) EXPECT_EQ(line.rfind("-1.000000\t", 0), 0u) << line;
  }
  // With K 1 a positive stays if its single nearest neighbour is positive too. The points must
  // offer at least one such pair, so a new seed or label pattern can break this expectation.
  const program_result kept = run("Ostrel", {"-T", "2", "-K", "1", "-S", "1"});
  EXPECT_EQ(kept.status, 0);
  EXPECT_EQ(kept.err, "");
}

TEST_F(NoiseTools, KnnSvmMethodWritesTheIdFileAndCountsBeforeTheFileName) {
  const std::vector<point> points = two_clusters(40, 3, {4, 11});
  write_file(input, dataset(points));
  // Filled in loop order, Ostrel first. A failed ASSERT leaves the test at once, so the comparison
  // after the loop always finds both entries.
  std::vector<std::set<int>> removed_by;  // per program
  for (const char* program : {"Ostrel", "KelmoSVM-nr"}) {
    SCOPED_TRACE(program);
    // Gamma is passed to both programs because their defaults differ: -0.5 for Ostrel, 0 for
    // KelmoSVM-nr. Without it the two removed sets would not be comparable.
    std::vector<std::string> options = {"-K", "6", "-g", "-0.5", "-S", "1"};
    // Only Ostrel gets -T; KelmoSVM-nr refuses that letter and would print its usage text.
    if (std::string(program) == "Ostrel") options.insert(options.end(), {"-T", "0"});
    const program_result r = run(program, options);
    ASSERT_EQ(r.status, 0) << r.err;
    // The flags come from the ".id" file, not from the edited dataset, so `check_edited` below
    // tests the two files against each other.
    const std::vector<int> flags = id_flags();
    ASSERT_EQ(flags.size(), points.size());
    std::set<int> removed;
    for (int i = 0; i < static_cast<int>(flags.size()); ++i) {
      EXPECT_TRUE(flags[i] == 0 || flags[i] == 1);
      if (flags[i] == 1) removed.insert(i);
    }
    // The flipped samples go (neighbours the flipped ones sway may go too).
    EXPECT_TRUE(removed.count(4) && removed.count(11)) << testing::PrintToString(removed);
    check_edited(points, removed, false);
    // The count precedes the file name here, the reverse of the majority methods, and a blank line
    // comes first.
    EXPECT_EQ(r.out, "\n" + std::to_string(removed.size()) + " samples removed\n" + edited + "\n");
    removed_by.push_back(removed);
  }
  // The same method with the same settings.
  EXPECT_EQ(removed_by[0], removed_by[1]);
}

TEST_F(NoiseTools, KnnSvmProgressLinesShowTheSettingsOfEverySample) {
  // Each cluster has six samples, so with K 5 a neighbourhood is exactly the rest of the cluster.
  // Sample 5 is thus judged by five samples of the other label.
  const std::vector<point> points = two_clusters(12, 4, {5});
  write_file(input, dataset(points));
  // The gamma group admits no minus sign. Were a raw -0.5 printed instead of an estimate, the line
  // would not match and the count of 12 at the end would fail.
  const std::regex train_line("train ([0-9]+) \t([0-9.]+) ([0-9.]+)");
  struct case_ {
    std::string program;
    std::vector<std::string> options;
    std::string fixed_gamma;  // empty: estimated per sample
    std::string C;
  };
  // Without -c the lines must show a C of 100, for both programs.
  const std::vector<case_> cases = {
      {"KelmoSVM-nr", {"-K", "5"}, "0.000000", "100.000000"},  // gamma 0: no estimate
      {"KelmoSVM-nr", {"-K", "5", "-g", "-0.5", "-c", "3"}, "", "3.000000"},
      {"Ostrel", {"-T", "0", "-K", "5", "-g", "0.5"}, "0.500000", "100.000000"},
      {"Ostrel", {"-T", "0", "-K", "5"}, "", "100.000000"},  // default -0.5: estimated
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.options));
    const program_result r = run(c.program, c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    int sample = 0;
    std::set<std::string> gammas;
    for (const std::string& line : lines_of(r.out)) {
      std::smatch m;
      // The output is not silenced, so other progress text stands between the "train" lines and is
      // passed over.
      if (!std::regex_search(line, m, train_line)) continue;
      // The counter advances only on matching lines, so the indices must run from 0 upwards
      // without gaps or repeats.
      EXPECT_EQ(std::stoi(m[1]), sample++);
      EXPECT_EQ(m[2], c.C);
      gammas.insert(m[3]);
    }
    EXPECT_EQ(sample, 12);
    if (!c.fixed_gamma.empty())
      EXPECT_EQ(gammas, std::set<std::string>{c.fixed_gamma});
    else
      EXPECT_GT(gammas.size(), 1u);  // each neighbourhood its own width
    EXPECT_NE(r.out.find("removed\n"), std::string::npos);  // sample 5
    EXPECT_NE(r.out.find("INIT CT"), std::string::npos);
  }
}

TEST_F(NoiseTools, KnnSvmSelectionRunsOnceBeforeThePerSampleLoop) {
  write_file(input, dataset(two_clusters(30, 10, {3})));
  const std::regex best_c("\\*\\*\\* BEST C ([0-9.]+)\n");
  // Unlike the pattern in the previous test this one lets gamma be negative, and it ends in a
  // newline because it is run over the whole output at once.
  const std::regex train_line("train [0-9]+ \t([0-9.]+) (-?[0-9.]+)\n");
  struct case_ {
    std::string program;
    std::vector<std::string> options;
    std::string banner;
  };
  const std::vector<case_> cases = {
      {"Ostrel", {"-T", "0", "-t", "0", "-L", "1", "-M", "3", "-C", "1:10:100"}, "*** L1 MODEL"},
      {"KelmoSVM-nr", {"-L", "1", "-M", "2", "-C", "0.1:10", "-G", "0.5:2"}, "*** L7 MODEL"},
      // Ostrel's missing G grid is the one current gamma, -0.5
      {"Ostrel", {"-T", "0", "-L", "1", "-M", "2", "-C", "0.1:10"}, "*** L7 MODEL"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.options));
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"-K", "6"});
    const program_result r = run(c.program, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, best_c)) << r.out;
    const std::string chosen = m[1];
    // A missing banner gives npos, the largest value, and fails here. A missing "train 0 " would
    // pass this line but is caught by the count of 30 below.
    EXPECT_LT(r.out.find(c.banner), r.out.find("train 0 "));
    // The search resumes one character after the first match, so it can only find a second
    // selection.
    EXPECT_EQ(r.out.find("*** BEST C", m.position(0) + 1), std::string::npos);  // once
    // Every per-sample line must carry the C that the selection printed, compared as text; the
    // count shows that no sample was skipped.
    int lines = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), train_line);
         it != std::sregex_iterator(); ++it, ++lines)
      EXPECT_EQ((*it)[1], chosen);
    EXPECT_EQ(lines, 30);
  }
}

TEST_F(NoiseTools, LocalMachineSelectionUsesOneElementGrids) {
  write_file(input, dataset(two_clusters(60, 11)));
  // Neither -G nor -N is given, so the grids for gamma and K each hold just the current setting.
  // With the default -P of 0.5, K 12 gives K' = 6.
  const program_result r = run("Ostrel", {"-L", "1", "-M", "2", "-C", "1:100", "-K", "12"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("*** LOCAL MODEL SELECTION ON C and G and K"), std::string::npos);
  EXPECT_NE(r.out.find("\nK = 12, KP = 6\n"), std::string::npos) << r.out;  // {K}
  // The chosen gamma is reported as the requested -0.5, not as a width estimated from it.
  EXPECT_NE(r.out.find("*** BEST G -0.500000\n"), std::string::npos);      // {gamma}
  EXPECT_NE(r.out.find("*** BEST K 12 (KP 6)\n"), std::string::npos);

  // -P above 1: every K of the grid gets K' = K.
  const program_result p3 =
      run("Ostrel", {"-L", "1", "-M", "2", "-N", "10:20", "-P", "3", "-K", "12"});
  ASSERT_EQ(p3.status, 0) << p3.err;
  // The -N grid replaces -K 12. For K 10, K * P would be 30 and is cut to 10; for K 20, 60 is cut
  // to 20.
  EXPECT_NE(p3.out.find("\nK = 10, KP = 10\n"), std::string::npos) << p3.out;
  EXPECT_NE(p3.out.find("\nK = 20, KP = 20\n"), std::string::npos);
}

TEST_F(NoiseTools, LocalMachineMethodKeepsAgreeingSamples) {
  const std::vector<point> points = two_clusters(80, 5);
  write_file(input, dataset(points));
  struct case_ {
    std::vector<std::string> options;
  };
  // Default method; -P above 1 is limited to K; K above the set uses it all.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-K", "20", "-S", "1"}, {"-K", "20", "-P", "3", "-S", "1"},
        {"-K", "500", "-S", "1"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    const program_result r = run("Ostrel", options);
    ASSERT_EQ(r.status, 0) << r.err;
    // In silent mode the summary is the entire output, so any stray progress line fails the
    // comparison.
    EXPECT_EQ(r.out, "\nTovuNR removed 0 samples.\n" + edited + "\n");
    check_edited(points, {}, true);
  }

  // Not silent: the training progress comes first, the summary after it.
  const program_result r = run("Ostrel", {"-K", "20"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string tail = "\nTovuNR removed 0 samples.\n" + edited + "\n";
  // Has to come before the substr below, whose unsigned start would wrap around if the output were
  // shorter than the tail. Strictly greater also means that something was printed before the
  // summary.
  ASSERT_GT(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_NE(r.out.find("ADD POINTS"), std::string::npos);
}

TEST_F(NoiseTools, LocalMachineMethodCountsWhatItLeavesOut) {
  std::set<int> flipped;
  // Gives the 13 indices 3, 12, ..., 111. The step of 9 alternates odd and even, which spreads
  // them as seven in the second cluster and six in the first, out of 60 each.
  for (int i = 3; i < 120; i += 9) flipped.insert(i);
  const std::vector<point> points = two_clusters(120, 6, flipped);
  write_file(input, dataset(points));
  const program_result r = run("Ostrel", {"-K", "30", "-g", "1", "-c", "1", "-S", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::set<int> removed = removed_by_comments(120);
  check_edited(points, removed, true);
  EXPECT_EQ(r.out, "\nTovuNR removed " + std::to_string(removed.size()) + " samples.\n" + edited + "\n");
  // A soft local model cannot follow isolated flipped labels: they go.
  for (int i : flipped) EXPECT_TRUE(removed.count(i)) << i;
}

TEST_F(NoiseTools, MethodOutsideTheFourRunsNothing) {
  write_file(input, dataset(two_clusters(10, 7)));
  const program_result r = run("Ostrel", {"-T", "7"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Stronger than comparing with empty text: the file must not exist at all, so an unknown method
  // may not even open its output.
  EXPECT_EQ(std::fopen(edited.c_str(), "r"), nullptr);
}

TEST_F(NoiseTools, EditedFileThatCannotBeCreatedIsNamed) {
  write_file(input, dataset(two_clusters(10, 8)));
  const std::string missing = dir.file("no/such/dir/edited.txt");
  // A directory named like the side file keeps it from being created.
  const std::string blocked = dir.file("blocked.txt");
  ASSERT_EQ(std::system(("mkdir " + blocked + ".id").c_str()), 0);
  struct case_ {
    std::string program, method, edited, named;
  };
  // The blocked name appears only with the runs that write an ".id" file, Ostrel -T 0 and
  // KelmoSVM-nr. There the edited file itself can be created and only the side file fails.
  const std::vector<case_> cases = {
      {"Ostrel", "0", missing, missing},
      {"Ostrel", "1", missing, missing},
      {"Ostrel", "2", missing, missing},
      {"Ostrel", "0", blocked, blocked + ".id"},
      {"KelmoSVM-nr", "", missing, missing},
      {"KelmoSVM-nr", "", blocked, blocked + ".id"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.program + " -T " + c.method + " " + c.edited);
    std::vector<std::string> args = {"-K", "3", "-S", "1", input, c.edited};
    // An empty method stands for KelmoSVM-nr, which has no -T. The option goes in front because
    // the two file names must stay last.
    if (!c.method.empty()) args.insert(args.begin(), {"-T", c.method});
    const program_result r = run_program(c.program, args);
    EXPECT_EQ(r.status, 1);
    // The newline after the name makes the match end there, so a message naming "blocked.txt" does
    // not pass for "blocked.txt.id".
    EXPECT_NE(r.err.find(c.named + "\n"), std::string::npos) << r.err;
  }
}

// Edited datasets, with "#id" comments or with an ".id" file, are datasets
// every program reads.
TEST_F(NoiseTools, EveryProgramReadsEditedDatasets) {
  write_file(input, dataset(two_clusters(60, 9, {10})));
  const std::string with_comments = dir.file("comments.txt"), plain = dir.file("plain.txt");
  ASSERT_EQ(run_program("Ostrel", {"-T", "2", "-K", "5", "-S", "1", input, with_comments}).status, 0);
  ASSERT_EQ(run_program("KelmoSVM-nr", {"-K", "5", "-S", "1", input, plain}).status, 0);
  for (const std::string& file : {with_comments, plain}) {
    SCOPED_TRACE(file);
    const std::string model = dir.file("model"), out = dir.file("out");
    // The order matters: the predict run reads the model that the train run has just written.
    // Three programs write to `out` in turn, so the line count after the loop concerns the last of
    // them, KelmoSVM.
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"Tovu-SVM-train", {"-K", "10", "-S", "1", file, model}},
        {"Tovu-SVM-predict", {"-S", "1", file, model, out}},
        {"Kelmo", {"-K", "3", "-S", "1", file, file, out}},
        {"KelmoSVM", {"-K", "3", "-S", "1", file, file, out}},
        {"Ostrel", {"-T", "3", "-K", "3", "-S", "1", file, dir.file("again")}},
        {"KelmoSVM-nr", {"-K", "3", "-S", "1", file, dir.file("again")}},
    };
    for (const auto& [program, args] : runs) {
      const program_result r = run_program(program, args);
      EXPECT_EQ(r.status, 0) << program << ": " << r.err;
    }
    // The classifiers saw every kept sample.
    EXPECT_EQ(lines_of(read_file(out)).size(), lines_of(read_file(file)).size());
  }
}

}  // namespace
