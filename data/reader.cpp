#include "data/reader.h"

#include <sys/mman.h>
#include <sys/stat.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "data/alloc.h"
#include "data/ordered_tasks.h"
#include "data/processes.h"
#include "data/read_failure.h"
#include "data/text_scan.h"

namespace {

// The whole file in one block, followed by a '\0' that the scanners stop at.
struct file_content {
  char* data = nullptr;
  std::size_t size = 0;
  ~file_content() { std::free(data); }
};

bool cannot_open(const char* file_name, read_failure* failure) {
  failure->message = std::string("can't open input file ") + file_name + "\n";
  failure->on_stdout = false;
  return false;
}

// Memory is handed to and back from the system in whole 2 MB pages.
constexpr std::uintptr_t page_block = std::uintptr_t{1} << 21;

std::uintptr_t round_down(const void* address) { return reinterpret_cast<std::uintptr_t>(address) & ~(page_block - 1); }
std::uintptr_t round_up(const void* address) {
  return (reinterpret_cast<std::uintptr_t>(address) + page_block - 1) & ~(page_block - 1);
}

// Asks for huge pages over the whole 2 MB pages of a large block: a file
// of hundreds of megabytes then costs hundreds of page faults, not tens of
// thousands.
void advise_huge_pages(char* block, std::size_t size) {
#ifdef MADV_HUGEPAGE
  std::uintptr_t begin = round_up(block), end = round_down(block + size);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

// Gives the text already parsed back to the system, whole 2 MB pages at a
// time, so that the vectors grow into the memory the file no longer needs
// and the reader's peak stays near the larger of the two, not their sum.
// The pages given back are never read again.
class parsed_text_release {
 public:
  explicit parsed_text_release(const char* text) : released_to_(round_up(text)) {}

  void parsed_up_to(const char* p) {
#ifdef MADV_DONTNEED
    std::uintptr_t upto = round_down(p);
    if (upto > released_to_) {
      madvise(reinterpret_cast<void*>(released_to_), upto - released_to_, MADV_DONTNEED);
      released_to_ = upto;
    }
#else
    (void)p;
#endif
  }

 private:
  std::uintptr_t released_to_;  // text below this address is given back
};

// Reads the file in as few calls as its size allows; a file that grows or
// has no size (a pipe) is read on in doubling steps.
bool load_file(const char* file_name, file_content* content, read_failure* failure) {
  std::FILE* fp = std::fopen(file_name, "r");
  if (fp == nullptr) return cannot_open(file_name, failure);
  struct stat info;
  std::size_t capacity = 1 << 16;
  if (fstat(fileno(fp), &info) == 0 && S_ISREG(info.st_mode)) capacity = static_cast<std::size_t>(info.st_size) + 1;
  content->data = static_cast<char*>(malloc_or_exit(capacity, "content"));
  advise_huge_pages(content->data, capacity);
  for (;;) {
    content->size += std::fread(content->data + content->size, 1, capacity - content->size, fp);
    if (content->size < capacity) break;
    capacity *= 2;
    content->data = static_cast<char*>(realloc_or_exit(content->data, capacity, "content"));
  }
  // A read error (a directory, a failing device) would otherwise pass for a
  // shorter file.
  bool failed = std::ferror(fp) != 0;
  std::fclose(fp);
  if (failed) return cannot_open(file_name, failure);
  content->data[content->size] = '\0';
  return true;
}

// Set bits of a 16-bit mask, without relying on a popcount instruction.
int bit_count(unsigned mask) {
  mask = mask - ((mask >> 1) & 0x5555u);
  mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
  mask = (mask + (mask >> 4)) & 0x0F0Fu;
  return static_cast<int>((mask + (mask >> 8)) & 0x1Fu);
}

// Growable per-line counts, in steps of 10000 zeroed entries.
struct line_count_table {
  static constexpr int step = 10000;
  int* counts = alloc_array<int>(step, "line_counts");
  int lines = 0;

  line_count_table() { std::fill(counts, counts + step, 0); }

  void end_line(int count) {
    counts[lines] = count;
    if (++lines % step == 0) {
      counts = realloc_array(counts, static_cast<std::size_t>(lines) + step, "line_counts");
      std::fill(counts + lines, counts + lines + step, 0);
    }
  }
};

// Where a segment of the second pass starts: the first line it parses and
// that line's first character. Segments start at line starts only.
struct segment_start {
  int line;
  const char* text;
};

// The segments' starts: the first at the text's start, then one at the first
// line start at least `segment_bytes` after the one before.
class segment_cuts {
 public:
  segment_cuts(const char* text, const char* end, std::size_t segment_bytes)
      : end_(end), step_(segment_bytes), next_(segment_bytes < std::size_t(end - text) ? text + segment_bytes : end) {
    starts_.push_back({0, text});
  }
  // The line ending at `newline` was line `line` (0-based).
  void line_ended(const char* newline, int line) {
    if (newline + 1 < next_ || newline + 1 >= end_) return;
    starts_.push_back({line + 1, newline + 1});
    next_ = step_ < std::size_t(end_ - (newline + 1)) ? newline + 1 + step_ : end_;
  }
  const std::vector<segment_start>& starts() const { return starts_; }

 private:
  const char* end_;
  std::size_t step_;
  const char* next_;  // the next cut is the first line start at or after this
  std::vector<segment_start> starts_;
};

// First pass: the number of lines and, per line, the ':' and '#' characters,
// an upper bound on the elements the line can hold. A last line without a
// newline counts as a line. Cuts the text into segments on the way.
int count_lines(const char* text, std::size_t size, int** line_counts, segment_cuts* cuts) {
  line_count_table table;
  int current = 0;
  const char* p = text;
  const char* end = text + size;
#ifdef __SSE2__
  // 16 characters at a time: bit masks of the newlines and of the counted
  // characters, split at each newline.
  const __m128i newline = _mm_set1_epi8('\n'), colon = _mm_set1_epi8(':'), hash = _mm_set1_epi8('#');
  for (; end - p >= 16; p += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned lines = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, newline)));
    unsigned marks = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, colon), _mm_cmpeq_epi8(block, hash))));
    while (lines != 0) {
      unsigned before = (lines & -lines) - 1;  // positions before the first newline
      cuts->line_ended(p + bit_count(before), table.lines);
      table.end_line(current + bit_count(marks & before));
      current = 0;
      marks &= ~(before | (before + 1));
      lines &= lines - 1;
    }
    current += bit_count(marks);
  }
#endif
  for (; p != end; ++p) {
    if (*p == '\n') {
      cuts->line_ended(p, table.lines);
      table.end_line(current);
      current = 0;
    } else if (*p == ':' || *p == '#') {
      ++current;
    }
  }
  if (size > 0 && text[size - 1] != '\n') table.end_line(current);
  *line_counts = realloc_array(table.counts, static_cast<std::size_t>(table.lines), "line_counts");
  return table.lines;
}

// The failures of the second pass; each returns null, the reader's "no next
// sample".
const char* read_problem(read_failure* failure) {
  failure->message = "Error read problem\n";
  failure->on_stdout = true;
  return nullptr;
}

const char* wrong_format(int line, read_failure* failure) {
  failure->message = "Wrong input format at line " + std::to_string(line) + "\n";
  failure->on_stdout = false;
  return nullptr;
}

// A line that is well formed but holds what the rest of the suite cannot
// use: the first line as for a malformed token, then the reason.
const char* unusable(int line, const char* reason, read_failure* failure) {
  wrong_format(line, failure);
  failure->message += std::string(reason) + "\n";
  return nullptr;
}

// Labels are grouped as ints later on; a label that no int can hold (or nan,
// inf) would convert with undefined behaviour.
bool label_fits(double label) { return std::isfinite(label) && label >= INT_MIN && label <= INT_MAX; }

// Second pass over one sample: its label, then features and comments up to
// the newline (or the end of the text). Returns where the next sample
// starts, or null after filling `failure`. `room` is the number of features
// the vector can take.
//
// Indices must stand in 1..INT_MAX in strictly ascending order: an index
// <= 0 would pass for the sentinel and cut the vector short, and indices out
// of order break every merge of two vectors (dot products, distances).
const char* read_sample(const char* p, const char* end, int i, int room, double* label,
                        sparse_feature* vector, read_failure* failure) {
  using namespace text_scan;
  if (!scan_double(p, end, label)) return read_problem(failure);
  if (!label_fits(*label)) return unusable(i + 1, "a label must be a finite number within the int range", failure);
  int used = 0;
  long previous = 0;
  while (p != end) {
    char c = *p++;
    if (c == '\n') break;
    if (is_space(c)) continue;
    --p;
    long index;
    double value;
    if (scan_long(p, &index) && p != end && *p == ':' && scan_double(++p, end, &value)) {
      // More features than the line's ':' and '#' allow: the passes disagree
      // on where lines end (a blank line, or a value or comment word taken
      // from the next line).
      if (used == room) return wrong_format(i + 1, failure);
      if (index <= previous || index > INT_MAX)
        return unusable(i + 1, "feature indices start at 1 and must ascend strictly, up to 2147483647",
                        failure);
      if (!std::isfinite(value)) return unusable(i + 1, "a feature value must be a finite number", failure);
      vector[used].index = static_cast<int>(index);
      vector[used].value = value;
      previous = index;
      ++used;
    } else if (!scan_comment(p, end)) {
      return wrong_format(i + 1, failure);
    }
  }
  vector[used].index = -i;
  vector[used].value = 0;
  return p;
}

// Parses the samples first .. last-1 from `p`: their vectors' room is
// already handed out. Returns where the next sample starts, or null after
// filling `failure`.
const char* read_samples(const char* p, const char* end, int first, int last, const int* line_counts,
                         sample_set* out, read_failure* failure) {
  for (int i = first; i < last && p != nullptr; ++i)
    p = read_sample(p, end, i, line_counts[i], &out->y[i], out->x[i], failure);
  return p;
}

// One segment's parse as a task ran it: from where, to where, and the
// failure it met, if any.
struct segment_parse {
  const char* from = nullptr;
  const char* to = nullptr;  // null after a failure
  read_failure failure;
};

// The second pass, one segment a task. A sample starts where the one before
// ended, which is its line's start unless the sample before took text of a
// later line (a label or comment word after a blank line). So each segment
// is parsed from its line start while the segments before it are still
// being parsed, and committed in file order only if it started where the
// committed text ended; otherwise it runs again from there. The first
// failure committed is the first one in file order, as in a parse from the
// first line to the last.
bool parse_segments(const char* text, const char* end, const std::vector<segment_start>& starts,
                    int count, const int* line_counts, sample_set* out, read_failure* failure,
                    parsed_text_release* release) {
  const int n = static_cast<int>(starts.size());
  std::vector<segment_parse> parses(n);
  // Where segment k's text starts, once segment k - 1 is committed
  // (committed > k - 1); the text's start for the first.
  std::vector<const char*> known(n + 1, nullptr);
  known[0] = text;
  std::atomic<int> committed{0};
  std::atomic<bool> failed{false};
  bool ok = true;

  run_ordered_tasks(n, {}, [&](int k) {
    if (failed.load(std::memory_order_relaxed)) return;
    segment_parse& s = parses[k];
    s.from = committed.load(std::memory_order_acquire) >= k ? known[k] : starts[k].text;
    const int last = k + 1 < n ? starts[k + 1].line : count;
    s.to = read_samples(s.from, end, starts[k].line, last, line_counts, out, &s.failure);
  }, [&](int k) {
    if (!ok) return true;  // a failure before: nothing after it counts
    segment_parse& s = parses[k];
    if (s.from != known[k]) return false;
    if (s.to == nullptr) {
      *failure = std::move(s.failure);
      ok = false;
      failed.store(true, std::memory_order_relaxed);
      return true;
    }
    known[k + 1] = s.to;
    committed.store(k + 1, std::memory_order_release);
    // No task reads text before the next segment's line start any more;
    // the committed end may lie beyond it, which a rerun of that segment
    // would start from.
    if (release) release->parsed_up_to(k + 1 < n ? std::min(s.to, starts[k + 1].text) : s.to);
    return true;
  });
  return ok;
}

// Both passes over text[0..size), followed by a '\0'. `release`, when
// given, is told how far the text has been parsed.
bool parse_samples(const char* text, std::size_t size, std::size_t segment_bytes, sample_set* out,
                   read_failure* failure, parsed_text_release* release) {
  int* line_counts = nullptr;
  segment_cuts cuts(text, text + size, std::max<std::size_t>(segment_bytes, 1));
  const int count = count_lines(text, size, &line_counts, &cuts);
  *out = sample_set{};
  out->y = alloc_array<double>(count, "out->y");
  out->x = alloc_array<sparse_feature*>(count, "out->x");

  // Every vector's room, in file order, in one block: walks over many
  // vectors then stream through memory. Its pages are first touched as the
  // samples are parsed, so the block grows into the text given back.
  std::size_t room = 0;
  for (int i = 0; i < count; ++i) room += static_cast<std::size_t>(line_counts[i]) + 1;
  out->vector_block = alloc_array<sparse_feature>(room, "out->x[i]");
  advise_huge_pages(reinterpret_cast<char*>(out->vector_block), room * sizeof(sparse_feature));
  sparse_feature* next = out->vector_block;
  for (int i = 0; i < count; ++i) {
    out->x[i] = next;
    next += static_cast<std::size_t>(line_counts[i]) + 1;
  }
  out->count = count;

  const bool ok = count == 0 || parse_segments(text, text + size, cuts.starts(), count, line_counts, out,
                                               failure, release);
  std::free(line_counts);
  if (!ok) free_dataset(out);
  return ok;
}

// Text of a dataset parsed by one task: a quarter of a megabyte, some
// thousands of lines, so that a task's overhead is negligible and a file of
// a few megabytes already spreads over several threads.
constexpr std::size_t default_segment_bytes = std::size_t{1} << 18;

}  // namespace

bool parse_dataset(const char* text, std::size_t size, sample_set* out, read_failure* failure) {
  return parse_samples(text, size, default_segment_bytes, out, failure, nullptr);
}

bool parse_dataset(const char* text, std::size_t size, std::size_t segment_bytes, sample_set* out,
                   read_failure* failure) {
  return parse_samples(text, size, segment_bytes, out, failure, nullptr);
}

bool read_dataset(const char* file_name, sample_set* out, read_failure* failure) {
  require_same_file(file_name);
  file_content content;
  if (!load_file(file_name, &content, failure)) {
    *out = sample_set{};
    return false;
  }
  parsed_text_release release(content.data);
  return parse_samples(content.data, content.size, default_segment_bytes, out, failure, &release);
}

void read_dataset(const char* file_name, sample_set* out) {
  read_failure failure;
  if (!read_dataset(file_name, out, &failure)) fail_run(failure);
}

void free_dataset(sample_set* set) {
  std::free(set->vector_block);
  std::free(set->x);
  std::free(set->y);
  set->vector_block = nullptr;
  set->x = nullptr;
  set->y = nullptr;
  set->count = 0;
}
