// The dataset reader and the number scanners it parses with.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "data/reader.h"
#include "data/text_scan.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// ---- number scanning against the C library's own conversions ----

struct libc_scan {
  bool ok;
  long consumed;
  double d;
  int i;
};

// What fscanf with `format` ("%lf" or "%d") does on a stream holding
// exactly `text`: success, value and how far it read.
libc_scan fscanf_oracle(const std::string& text, const char* format) {
  std::FILE* f = std::tmpfile();
  std::fputs(text.c_str(), f);
  std::rewind(f);
  libc_scan r{false, 0, 0, 0};
  int n = std::strcmp(format, "%d") == 0 ? std::fscanf(f, "%d", &r.i) : std::fscanf(f, "%lf", &r.d);
  r.ok = n == 1;
  r.consumed = std::ftell(f);
  std::fclose(f);
  return r;
}

bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b)) ||
         std::memcmp(&a, &b, sizeof a) == 0;
}

void expect_double_like_fscanf(const std::string& text) {
  libc_scan want = fscanf_oracle(text, "%lf");
  const char* p = text.c_str();
  double got = 0;
  bool ok = text_scan::scan_double(p, text.c_str() + text.size(), &got);
  EXPECT_EQ(ok, want.ok) << '"' << text << '"';
  EXPECT_EQ(p - text.c_str(), want.consumed) << '"' << text << '"';
  if (ok && want.ok) {
    EXPECT_TRUE(same_double(got, want.d)) << '"' << text << "\" " << got << " vs " << want.d;
  }
}

void expect_int_like_fscanf(const std::string& text) {
  libc_scan want = fscanf_oracle(text, "%d");
  const char* p = text.c_str();
  int got = 0;
  bool ok = text_scan::scan_int(p, &got);
  EXPECT_EQ(ok, want.ok) << '"' << text << '"';
  EXPECT_EQ(p - text.c_str(), want.consumed) << '"' << text << '"';
  if (ok && want.ok) {
    EXPECT_EQ(got, want.i) << '"' << text << '"';
  }
}

TEST(NumberScan, DoubleTokensMatchFscanf) {
  const char* tokens[] = {
      // plain forms and leading white space, newlines included
      "1", "+1", "-1", "0.5", ".5", "5.", "-0", "1e3", "1E-3", "+.5e-3", " \t\n 7 ", "00.25",
      "3.14159265358979323846264338", "123456789012345678901234567890",
      // the exponent is taken only when digits precede it; a bare mark is eaten
      "1e", "1e+", "1e+-5", "1ee", ".e5", "1e5.3", "1.2.3",
      // range: overflow, underflow, subnormals
      "1e400", "-1e400", "1e-400", "4.9e-324", "2.2250738585072011e-308",
      // hexadecimal floats
      "0x1p3", "0X1.8P1", "0x.8", "0x1e+5", "-0x1", "0xAbC", "0x1p-1074", "0x1.fffffffffffffp1023",
      "0x", "-0x", "0xp1", "0x.p1", "0xg", "00x1",
      // infinities and NaN, with the characters a failed match swallows
      "inf", "-INF", "Infinity", "infinit", "infin ", "infx", "nan", "-NaN", "nan(12)", "na ", "nax",
      // no number at all
      "", "   ", "-", "+", ".", "-.", "+-1", "x", "#5", ":3"};
  for (const char* t : tokens) {
    expect_double_like_fscanf(t);
    expect_double_like_fscanf(std::string(t) + " 2:3");
  }
}

TEST(NumberScan, IntTokensMatchFscanf) {
  const char* tokens[] = {"0", "7", "+5", "-12", "007", " \n 5", "12a", "0x10", "2147483647", "-2147483648",
                          "2147483648", "-2147483649", "3000000000", "99999999999999999999",
                          "-99999999999999999999", "-", "+", "-x", "", ":1", "#1"};
  for (const char* t : tokens) {
    expect_int_like_fscanf(t);
    expect_int_like_fscanf(std::string(t) + ":1");
  }
}

// Short random strings over the characters that matter to either grammar.
TEST(NumberScan, RandomTextMatchesFscanf) {
  const char alphabet[] = "0123456789+-.eEpPxXaAfFiInNtTyY #:\n";
  std::mt19937 rng(2024);
  for (int k = 0; k < 20000; ++k) {
    std::string text;
    for (int n = rng() % 9; n > 0; --n) text += alphabet[rng() % (sizeof alphabet - 1)];
    expect_double_like_fscanf(text);
    expect_int_like_fscanf(text);
    if (HasFailure()) return;
  }
}

// Long mantissas and wide exponents, where a conversion shortcut would
// round differently from the library.
TEST(NumberScan, RandomDecimalsMatchFscanfToTheBit) {
  std::mt19937_64 rng(99);
  for (int k = 0; k < 20000; ++k) {
    std::string text = rng() % 3 == 0 ? "-" : "";
    for (int n = rng() % 22; n > 0; --n) text += static_cast<char>('0' + rng() % 10);
    if (rng() % 2) {
      text += '.';
      for (int n = rng() % 22; n > 0; --n) text += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 3 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 700) - 350);
    expect_double_like_fscanf(text);
    if (HasFailure()) return;
  }
}

// ---- the reader ----

struct element {
  int index;
  double value;
  bool operator==(const element& o) const { return index == o.index && value == o.value; }
};

struct sample {
  double label;
  std::vector<element> features;
  int sentinel;
};

std::vector<sample> samples_of(const sample_set& set) {
  std::vector<sample> result;
  for (int i = 0; i < set.count; ++i) {
    sample s{set.y[i], {}, 0};
    const sparse_feature* f = set.x[i];
    for (; f->index > 0; ++f) s.features.push_back({f->index, f->value});
    s.sentinel = f->index;
    result.push_back(s);
  }
  return result;
}

void free_set(sample_set* set) { free_dataset(set); }

class ReaderTest : public ::testing::Test {
 protected:
  temp_dir dir;

  std::string dataset(const std::string& content) {
    std::string path = dir.file("data.txt");
    write_file(path, content);
    return path;
  }

  std::vector<sample> read(const std::string& content) {
    sample_set set;
    read_dataset(dataset(content).c_str(), &set);
    EXPECT_EQ(set.k_rank, nullptr);
    EXPECT_EQ(set.lpm_ind, nullptr);
    std::vector<sample> result = samples_of(set);
    free_set(&set);
    return result;
  }
};

struct exit_report {
  int status = -1;
  std::string out, err;
};

// Runs the reader in a child process, whose streams go to files, to see
// what a failing read prints where and with which status.
exit_report read_in_child(const std::string& path) {
  temp_dir streams;
  std::string out_path = streams.file("out"), err_path = streams.file("err");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    sample_set set;
    read_dataset(path.c_str(), &set);
    std::fflush(nullptr);
    _exit(0);
  }
  exit_report r;
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

TEST_F(ReaderTest, ReadsLabelsFeaturesCommentsAndSentinels) {
  struct {
    const char* content;
    std::vector<sample> expected;
  } cases[] = {
      {"1 3:0.5 7:-2\n-1\n", {{1, {{3, 0.5}, {7, -2}}, 0}, {-1, {}, -1}}},
      {"-1 #57 2:1 5:3\n", {{-1, {{2, 1}, {5, 3}}, 0}}},
      {"-1 # 57 2:1 5:3\n", {{-1, {{2, 1}, {5, 3}}, 0}}},
      {"0 1:1 #a:b#c 2:2\n", {{0, {{1, 1}, {2, 2}}, 0}}},
      // labels in every form "%lf" takes; tabs and carriage returns are white space
      {"+1\t4:1e3\r\n1e3 1:-.5\n0x1p1 2:0x1p-2\n", {{1, {{4, 1000}}, 0}, {1000, {{1, -0.5}}, -1}, {2, {{2, 0.25}}, -2}}},
      // the extremes of what is accepted
      {"2147483647 1:1e308 2147483647:-1e-320\n-2147483648 +7:-0\n",
       {{2147483647.0, {{1, 1e308}, {2147483647, -1e-320}}, 0}, {-2147483648.0, {{7, -0.0}}, -1}}},
      // a last line without a newline is a sample too
      {"1 1:1\n2 2:2", {{1, {{1, 1}}, 0}, {2, {{2, 2}}, -1}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::vector<sample> got = read(c.content);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].label, c.expected[i].label) << "sample " << i;
      EXPECT_EQ(got[i].sentinel, c.expected[i].sentinel) << "sample " << i;
      EXPECT_EQ(got[i].features, c.expected[i].features) << "sample " << i;
    }
  }
}

// Past many growth steps of the line counts, and a text of several whole
// 2 MB pages, which the reader gives back as it parses.
TEST_F(ReaderTest, ManyLines) {
  std::string content;
  const int lines = 200001;
  for (int i = 0; i < lines; ++i)
    content += std::to_string(i % 2 ? 1 : -1) + " " + std::to_string(i + 1) + ":" + std::to_string(i) + " " +
               std::to_string(i + 2) + ":0.25\n";
  ASSERT_GT(content.size(), 4u << 20);
  std::vector<sample> got = read(content);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(lines));
  for (int i = 0; i < lines; ++i) {
    ASSERT_EQ(got[i].label, i % 2 ? 1 : -1);
    ASSERT_EQ(got[i].features, (std::vector<element>{{i + 1, static_cast<double>(i)}, {i + 2, 0.25}}));
    ASSERT_EQ(got[i].sentinel, -i);
  }
}

TEST_F(ReaderTest, FailuresReportWhereAndWithStatusOne) {
  struct {
    const char* content;
    const char* out;
    const char* err;
  } cases[] = {
      {"1 2:x\n", "", "Wrong input format at line 1\n"},
      {"1 1:1\n-1 2:1 abc\n", "", "Wrong input format at line 2\n"},
      {"1 1:1\n2 3:", "", "Wrong input format at line 2\n"},  // no value before the end
      {"1 #\n", "", "Wrong input format at line 1\n"},        // no comment word before the end
      // blank lines count as samples but have no label: the lines run out
      // of labels, or a blank line's sample, with room for no feature, takes
      // the next line's features
      {"1 1:1\n\n2\n", "Error read problem\n", ""},
      {"1 1:1\n   \n", "Error read problem\n", ""},
      {"1 1:1\n\n2 2:2\n", "", "Wrong input format at line 2\n"},
      {"1 1:1\nabc 1:1\n", "Error read problem\n", ""},
      // a '#' at the end of a line takes its word from the next line, whose
      // features then land in a vector counted for one element
      {"1 #\n2 3:4 5:6\n", "", "Wrong input format at line 1\n"},
      // a value read across a newline: the lines run out of labels
      {"1 3:\n4\n", "Error read problem\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    exit_report r = read_in_child(dataset(c.content));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The vectors lie in one block in file order, each right after the room of
// the one before: one element per ':' and '#' of its line, plus the sentinel
// (a comment's room stays unused).
TEST_F(ReaderTest, VectorsLieInOneBlockInFileOrder) {
  const std::string content = "1 1:1 2:2\n-1\n1 3:1 # c\n-1 #a #b\n1 1:1 2:1 3:1 4:1\n1 5:5";
  const std::ptrdiff_t rooms[] = {3, 1, 3, 3, 5, 2};
  sample_set set;
  read_failure failure;
  ASSERT_TRUE(parse_dataset(content.c_str(), content.size(), &set, &failure));
  ASSERT_EQ(set.count, 6);
  const sparse_feature* next = set.vector_block;
  for (int i = 0; i < set.count; ++i) {
    EXPECT_EQ(set.x[i], next) << "sample " << i;
    EXPECT_EQ(sample_id(set.x[i]), i);
    next += rooms[i];
  }
  free_dataset(&set);
  EXPECT_EQ(set.vector_block, nullptr);
}

// The reader's core hands back exactly what the program prints, and where,
// leaving the set empty; the text it reads from memory stays as it was.
TEST_F(ReaderTest, CoreReportsWhatTheProgramPrints) {
  for (const std::string content : {"1 2:x\n", "1 1:1\n\n2\n", "1 1:1\n-1 0:5\n", "nan 1:1\n", "1 1:1\n-1 2:2"}) {
    SCOPED_TRACE(content);
    const exit_report printed = read_in_child(dataset(content));
    sample_set set;
    read_failure failure;
    const bool read = parse_dataset(content.c_str(), content.size(), &set, &failure);
    EXPECT_EQ(printed.status, read ? 0 : 1);
    if (read) {
      EXPECT_EQ(set.count, 2);
      free_dataset(&set);
      continue;
    }
    EXPECT_EQ(failure.on_stdout ? printed.out : printed.err, failure.message);
    EXPECT_EQ(failure.on_stdout ? printed.err : printed.out, "");
    EXPECT_EQ(set.count, 0);
    EXPECT_EQ(set.x, nullptr);
    EXPECT_EQ(set.vector_block, nullptr);
  }
  sample_set set;
  read_failure failure;
  EXPECT_FALSE(read_dataset(dir.file("missing.txt").c_str(), &set, &failure));
  EXPECT_EQ(failure.message, "can't open input file " + dir.file("missing.txt") + "\n");
}

// The parse split into runs of lines on several threads gives what one run
// from the first line to the last gives, including which failure and on
// which line. The pieces below make samples read across line ends (a blank
// line's label, a comment word from the next line), so that a run started
// at its line start is often wrong and must run again from where the run
// before it ended; some pieces fail, on various lines.
TEST_F(ReaderTest, SplitParsesGiveWhatOneParseGives) {
  // Lines that read as one sample each, lines read across their end (which
  // leaves the last lines without a label), and lines that fail.
  const std::vector<const char*> in_line = {"1 1:1 3:2\n", "-1 2:0.5\n", "-1 # w 4:1\n", "2\n"};
  const std::vector<const char*> across = {"\n", "   \n", "1 #\n", "c\n", "3 1:", "\n7\n"};
  const std::vector<const char*> failing = {"x 1:1\n", "1 2:1 1:1\n"};
  std::mt19937 rng(25);
  int failures = 0, successes = 0;
  for (int t = 0; t < 150; ++t) {
    std::vector<const char*> pieces = in_line;
    if (t % 3 > 0) pieces.insert(pieces.end(), across.begin(), across.end());
    if (t % 3 > 1) pieces.insert(pieces.end(), failing.begin(), failing.end());
    std::string text;
    for (int k = 0, n = 5 + static_cast<int>(rng() % 60); k < n; ++k) text += pieces[rng() % pieces.size()];
    if (t % 2) text += "1 1:1";
    SCOPED_TRACE(text);
    sample_set whole;
    read_failure whole_failure;
    const bool whole_ok = parse_dataset(text.c_str(), text.size(), text.size() + 1, &whole, &whole_failure);
    (whole_ok ? successes : failures)++;
    for (std::size_t segment : {1, 23}) {
      sample_set split;
      read_failure split_failure;
      ASSERT_EQ(parse_dataset(text.c_str(), text.size(), segment, &split, &split_failure), whole_ok);
      EXPECT_EQ(split_failure.message, whole_failure.message);
      EXPECT_EQ(split_failure.on_stdout, whole_failure.on_stdout);
      ASSERT_EQ(split.count, whole.count);
      const std::vector<sample> a = samples_of(whole), b = samples_of(split);
      for (int i = 0; i < whole.count; ++i) {
        EXPECT_EQ(a[i].label, b[i].label);
        EXPECT_EQ(a[i].features, b[i].features);
        EXPECT_EQ(a[i].sentinel, b[i].sentinel);
        EXPECT_EQ(split.x[i] - split.vector_block, whole.x[i] - whole.vector_block);
      }
      free_dataset(&split);
      if (HasFailure()) return;
    }
    free_dataset(&whole);
  }
  EXPECT_GT(failures, 50);
  EXPECT_GT(successes, 40);
}

// Lines that parse but hold what would corrupt the data downstream: an index
// taken for the sentinel, indices whose merges go wrong, labels no int holds.
TEST_F(ReaderTest, UnusableValuesAreRejectedWithTheirLine) {
  const std::string indices = "feature indices start at 1 and must ascend strictly, up to 2147483647\n";
  const std::string values = "a feature value must be a finite number\n";
  const std::string labels = "a label must be a finite number within the int range\n";
  struct {
    const char* line;
    const std::string& reason;
  } cases[] = {
      {"-1 0:5", indices},        {"-1 1:2 0:5", indices},    {"-1 -3:1", indices},
      {"-1 2:1 -3:1", indices},   {"-1 2147483648:1", indices}, {"-1 4294967297:1", indices},
      {"-1 99999999999999999999:1", indices},                   {"-1 2:1 2:1", indices},
      {"-1 3:1 #c 2:1", indices}, {"-1 1:nan", values},       {"-1 1:1 2:-nan", values},
      {"-1 1:inf", values},       {"-1 1:-Infinity", values}, {"-1 1:1e400", values},
      {"nan 1:1", labels},        {"inf 1:1", labels},        {"-inf", labels},
      {"3e9 1:1", labels},        {"2147483648 1:1", labels}, {"-2147483649", labels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // the bad line second, after a good one, so that the line number counts
    exit_report r = read_in_child(dataset(std::string("1 1:1\n") + c.line + "\n1 1:3\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Wrong input format at line 2\n" + c.reason);
  }
}

// Files written with indices from 0 (a common default elsewhere) used to read
// as empty vectors and train near chance.
TEST_F(ReaderTest, ZeroBasedFileIsRejectedAtItsFirstLine) {
  exit_report r = read_in_child(dataset("1 0:0.5 1:2\n-1 0:1 1:-2\n1 0:0.25 1:3\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Wrong input format at line 1\nfeature indices start at 1 and must ascend strictly, up to 2147483647\n");
}

TEST_F(ReaderTest, UnreadableFileExitsWithStatusOne) {
  for (const std::string& path : {dir.file("missing.txt"), dir.path()}) {
    exit_report r = read_in_child(path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "can't open input file " + path + "\n");
  }
}

}  // namespace
