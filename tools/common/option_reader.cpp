/*
 * Turns a command line into settings by walking it in pairs of option and value and handing each
 * value to the action its table entry holds. The ready-made entries capture pointers to the
 * caller's variables and write through them, so those variables must outlive the table. Outcomes
 * travel back as a parse_result, which report_parse_failure turns into text and an exit status.
 * Checks that need several values at once, such as the costs with their grid and class weights,
 * are separate functions for use once the options are read.
 */
#include "tools/common/option_reader.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "data/alloc.h"
#include "data/svm_settings.h"

parse_result usage_error(std::string error_note, std::string output_note) {
  parse_result r;
  r.outcome = parse_outcome::usage_error;
  r.error_note = std::move(error_note);
  r.output_note = std::move(output_note);
  return r;
}

parse_result bad_value(std::string message) {
  parse_result r;
  r.outcome = parse_outcome::bad_value;
  r.error_note = std::move(message);
  return r;
}

parse_result check_fold_count(int nfold, int samples) {
  // Below 2 folds no cross-validation is asked for, so nothing is checked. With 10 samples, 10
  // folds pass and 11 are refused.
  if (nfold < 2 || nfold <= samples) return parse_result{};
  return bad_value("n-fold cross validation: n must not exceed the number of samples (" +
                   std::to_string(samples) + ")\n");
}

namespace {

const option_entry* find_option(const option_table& table, char letter) {
  for (const option_entry& entry : table)
    if (entry.letter == letter) return &entry;
  return nullptr;
}

}  // namespace

parse_result read_options(int argc, const char* const* argv, const option_table& table) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    const char* name = std::strrchr(argv[0], '/');
    parse_result r;
    r.outcome = parse_outcome::version;
    r.output_note = std::string(name ? name + 1 : argv[0]) + " " + LKM_VERSION + "\n";
    return r;
  }
  int i = 1;
  // The value is stepped over without a look at its first character, so it may begin with '-': in
  // "prog -g -0.2 in" the loop takes -0.2 as the value and stops at index 3.
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    // A missing value is looked for before the letter, so an unknown letter at the very end of the
    // line is a usage error and not an unknown option.
    if (i + 1 >= argc) return usage_error();
    const char letter = argv[i][1];
    // The letter '\0' (a lone "-") is in no table.
    const option_entry* entry = letter == '\0' ? nullptr : find_option(table, letter);
    if (entry == nullptr) {
      parse_result r;
      r.outcome = parse_outcome::unknown_option;
      r.letter = letter;
      return r;
    }
    std::string refusal = entry->apply(argv[i], argv[i + 1]);
    if (!refusal.empty()) return usage_error(std::move(refusal));
  }
  parse_result r;
  r.next_argument = i;
  return r;
}

int report_parse_failure(const parse_result& result, const char* usage_text) {
  switch (result.outcome) {
    case parse_outcome::parsed:
      break;
    case parse_outcome::unknown_option:
      std::fprintf(stderr, "Unknown option: -%c\n", result.letter);
      std::fputs(usage_text, stdout);
      break;
    case parse_outcome::usage_error:
      std::fputs(result.error_note.c_str(), stderr);
      std::fputs(result.output_note.c_str(), stdout);
      std::fputs(usage_text, stdout);
      break;
    case parse_outcome::bad_value:
      std::fputs(result.error_note.c_str(), stderr);
      break;
    case parse_outcome::version:
      std::fputs(result.output_note.c_str(), stdout);
      std::fflush(stdout);
      return 0;
  }
  std::fflush(stdout);
  return 1;
}

int read_int(const char* text) {
  const long v = std::strtol(text, nullptr, 10);
  // strtol already saturates at the range of long; where long is wider than int these tests do the
  // rest, so 3000000000 reads as INT_MAX rather than wrapping.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

double read_double(const char* text) { return std::strtod(text, nullptr); }

namespace {

int count_list_entries(const char* text) {
  int n = 1;
  for (const char* c = text; *c; ++c)
    if (*c == ':') ++n;
  return n;
}

// The end of the text closes a piece just as ':' does, so the pieces stored match the count taken
// beforehand: "0.5::2" has two colons and fills three entries, 0.5, 0 and 2.
template <class T, class Read>
T* read_list(const char* text, int* count, const char* label, Read read) {
  *count = count_list_entries(text);
  T* values = alloc_array<T>(*count, label);
  std::string piece;
  int k = 0;
  for (const char* c = text;; ++c) {
    if (*c == ':' || *c == '\0') {
      values[k++] = static_cast<T>(read(piece.c_str()));
      piece.clear();
      if (*c == '\0') break;
    } else {
      piece.push_back(*c);
    }
  }
  return values;
}

}  // namespace

double* read_double_list(const char* text, int* count, const char* label) {
  return read_list<double>(text, count, label, read_double);
}

int* read_int_list(const char* text, int* count, const char* label) {
  return read_list<int>(text, count, label, read_int);
}

option_entry int_option(char letter, int* target) {
  return {letter, [target](const char*, const char* value) {
            *target = read_int(value);
            return std::string();
          }};
}

option_entry real_option(char letter, double* target) {
  return {letter, [target](const char*, const char* value) {
            *target = read_double(value);
            return std::string();
          }};
}

option_entry equals_one_option(char letter, bool* target) {
  return {letter, [target](const char*, const char* value) {
            *target = read_int(value) == 1;
            return std::string();
          }};
}

option_entry positive_option(char letter, bool* target) {
  return {letter, [target](const char*, const char* value) {
            *target = read_int(value) > 0;
            return std::string();
          }};
}

option_entry real_list_option(char letter, double** list, int* count, const char* label) {
  return {letter, [list, count, label](const char*, const char* value) {
            // A repeated option replaces the earlier list: after "-C 1:2 -C 5" only 5 is left.
            std::free(*list);
            *list = read_double_list(value, count, label);
            return std::string();
          }};
}

option_entry int_list_option(char letter, int** list, int* count, const char* label) {
  return {letter, [list, count, label](const char*, const char* value) {
            std::free(*list);
            *list = read_int_list(value, count, label);
            return std::string();
          }};
}

option_entry class_weight_option(svm_settings* s) {
  return {'w', [s](const char* argument, const char* value) {
            // The count goes up first because it is also the new array size, which puts the new
            // entry at count - 1. For "-w-1" the label is read from "-1"; a label given twice gets
            // two entries.
            ++s->weight_count;
            s->weight_labels = realloc_array(s->weight_labels, s->weight_count, "weight_label");
            s->weights = realloc_array(s->weights, s->weight_count, "weight");
            s->weight_labels[s->weight_count - 1] = read_int(argument + 2);
            s->weights[s->weight_count - 1] = read_double(value);
            return std::string();
          }};
}

namespace {

bool positive_finite(double v) { return v > 0 && std::isfinite(v); }

// `format` with its "%d" replaced by `label`.
std::string with_label(const std::string& format, int label) {
  // Only the first "%d" is replaced, by plain text search, so no other character of the wording is
  // read as a format.
  const size_t at = format.find("%d");
  if (at == std::string::npos) return format;
  return format.substr(0, at) + std::to_string(label) + format.substr(at + 2);
}

}  // namespace

std::string refused_cost(const svm_settings* s, const double* c_grid, int c_count,
                         const cost_refusals& texts) {
  if (!positive_finite(s->C)) return texts.cost;
  for (int k = 0; k < c_count; ++k)
    if (!positive_finite(c_grid[k])) return texts.grid_cost;
  for (int w = 0; w < s->weight_count; ++w) {
    // A product can overflow although both factors are finite: a cost of 1e300 with a weight of
    // 1e10 is refused. A NaN or infinite weight fails the same test.
    bool finite = std::isfinite(s->C * s->weights[w]);
    for (int k = 0; k < c_count; ++k) finite = finite && std::isfinite(c_grid[k] * s->weights[w]);
    if (!finite) return with_label(texts.weight, s->weight_labels[w]);
  }
  // Written as a negation so that a NaN tolerance is refused too, since an ordered comparison with
  // NaN is false.
  if (!texts.tolerance.empty() && !(s->tolerance > 0)) return texts.tolerance;
  return std::string();
}

cost_refusals training_cost_refusals() {
  return {"cost -c must be a positive finite number\n",
          "every C value of -C must be a positive finite number\n",
          "class weight -w%d times the cost (-c, -C) must be a finite number\n",
          "stopping tolerance -e must be > 0\n"};
}
