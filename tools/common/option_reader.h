#pragma once
// The command-line reader shared by every program of the suite.
//
// All programs take options of one shape: a '-' and a letter (only the
// second character counts), whose value is always the next argument; the
// first argument that does not begin with '-' ends the options. Each program
// describes its options in a table of letters and actions; read_options walks
// argv against it and RETURNS what happened instead of printing or exiting,
// so that a parser can be driven in-process (tests, fuzzing). The program's
// main hands a failed outcome to report_parse_failure, which prints exactly
// what the program prints and gives the exit status.
#include <functional>
#include <string>
#include <vector>

// How far a command line got.
enum class parse_outcome {
  parsed,          // options and file arguments read; the run may start
  usage_error,     // print the notes, then the usage text; status 1
  unknown_option,  // "Unknown option: -%c\n" on stderr, then the usage text; status 1
  bad_value,       // a value the run cannot work with: the stderr note alone; status 1
  version,         // "--version" alone: output_note ("NAME VERSION\n") on stdout; status 0
};

// Outcome of reading a command line. `next_argument` is meaningful only for
// `parsed` (and after read_options): the argv index of the first file
// argument, equal to argc when there is none.
struct parse_result {
  parse_outcome outcome = parse_outcome::parsed;
  char letter = 0;              // the unknown letter (unknown_option); may be '\0' for "-"
  std::string error_note;       // stderr text before the usage text, or the bad_value message
  std::string output_note;      // stdout text before the usage text
  int next_argument = 0;

  bool ok() const { return outcome == parse_outcome::parsed; }
};

// Shorthands for the outcomes a program's own checks produce.
parse_result usage_error(std::string error_note = "", std::string output_note = "");
parse_result bad_value(std::string message);

// The check every program with -v makes once its training set is read: an
// n-fold cross-validation (nfold >= 2) needs at least n samples. Returns
// bad_value with the message naming the number of samples, or parsed.
parse_result check_fold_count(int nfold, int samples);

// Action of one option. `argument` is the whole option argument (for
// example "-w1"), `value` the next argument. Returns an empty string when the
// value is taken, otherwise the stderr note of a usage error.
using option_action = std::function<std::string(const char* argument, const char* value)>;

struct option_entry {
  char letter;
  option_action apply;
};

using option_table = std::vector<option_entry>;

// Reads the options of argv[1..argc) against `table`, in order, applying each
// one's action as it is met. Stops at the first failure: an option without a
// value (usage_error), a letter not in the table (unknown_option), an action
// that refuses its value (usage_error with its note). On success,
// next_argument is the index of the first argument that does not begin with
// '-'. argv entries must be non-null C strings. A command line of the one
// argument "--version" (which no usage text lists, and which used to be a
// usage error) gives the version outcome, with the program's name taken from
// argv[0] without its folder.
parse_result read_options(int argc, const char* const* argv, const option_table& table);

// Prints a failed outcome as the programs do (notes, "Unknown option: -%c\n",
// the usage text on stdout) and returns the exit status, 1; the version
// outcome prints its line and returns 0. Must not be called with a parsed
// outcome.
int report_parse_failure(const parse_result& result, const char* usage_text);

// ---- Number and list readers, shared so that every program reads a value the
// same way.

// Leading integer of `text` (as atoi: text that is no number reads as 0),
// saturated to the int range instead of overflowing.
int read_int(const char* text);
// Leading real of `text` (as atof: text that is no number reads as 0).
double read_double(const char* text);

// Splits `text` at every ':' (an empty piece reads as 0): the entry count is
// the number of ':' plus one. Allocates the list with malloc_or_exit under
// `label`; the caller owns it and frees it with free().
double* read_double_list(const char* text, int* count, const char* label);
int* read_int_list(const char* text, int* count, const char* label);

// ---- Ready-made actions for the common kinds of value.

option_entry int_option(char letter, int* target);
option_entry real_option(char letter, double* target);
// target := (value == 1), the reading of -S.
option_entry equals_one_option(char letter, bool* target);
// target := (value > 0).
option_entry positive_option(char letter, bool* target);
// Replaces *list (freed first, so it must be null or malloc'd) with the
// ':'-separated values; the count goes to *count.
option_entry real_list_option(char letter, double** list, int* count, const char* label);
option_entry int_list_option(char letter, int** list, int* count, const char* label);

struct svm_settings;
// The first refusal of the SVM costs a program trains with: C (and every C
// of `c_grid`, c_count entries, when the run selects from it) must be
// positive and finite, as must every class weight times each of those
// costs; the stopping tolerance must be positive. A non-finite cost never
// lets the solver converge. `texts` holds the program's own wording of each
// refusal; an empty string is the refusal's absence (no such option).
struct cost_refusals {
  std::string cost;        // C not positive or not finite
  std::string grid_cost;   // a C of the grid not positive or not finite
  std::string weight;      // a weight times a cost not finite: "%d" is the class label
  std::string tolerance;   // tolerance not positive (nan included)
};
std::string refused_cost(const svm_settings* settings, const double* c_grid, int c_count,
                         const cost_refusals& texts);
// The wording of Tovu-SVM-train, Ostrel and KelmoSVM-nr.
cost_refusals training_cost_refusals();

// -wi weight: appends the class weight; the class label is the integer right
// after "-w" in the same argument. The weight arrays grow by one entry per use
// (labels "weight_label" and "weight").
option_entry class_weight_option(svm_settings* settings);
