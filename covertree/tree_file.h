#pragma once
// The cover tree's part of a model file: its levels, written breadth first
// from the search start, and their reading back, or a new tree over some of
// the stored points. The rest of the file is its owner's
// (local/model_file.h), which reads the whole file through the reading
// state below.
//
// Levels, line by line: per level, from rt_max_lev down to rt_min_lev,
// "\n LEVEL L - m\n", then m node lines "point_count ids... (n_children | -1)
// parent_dist", then an empty line. A tree without any branching node
// (rt_max_lev below rt_min_lev) is stored as one level holding its search
// start, so that it can be restored too.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "covertree/cover_tree.h"
#include "data/read_failure.h"

// A failure inside a reader of the file, caught at its boundary.
struct model_error {
  read_failure failure;
};

// The fewest bytes a stored level can take (a LEVEL line and one node line),
// to check the header's levels against what the rest of the file can hold.
constexpr long long min_level_bytes = 16;

// Reading state of one file: the stream, its name, where it ends and the
// last line read, which the format messages quote.
struct model_reader {
  std::FILE* f;
  const char* name;
  long long end;
  std::string line;

  // Reads one line with its newline into `line`; false at the end of the file.
  bool next_line() {
    line.clear();
    int c;
    while ((c = std::getc(f)) != EOF) {
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    return !line.empty();
  }

  long long bytes_left() const {
    const long at = std::ftell(f);
    return at < 0 ? end : end - at;
  }

  // "<name> file: Wrong input format at line: <line>".
  [[noreturn]] void format_error() const {
    throw model_error{{std::string(name) + " file: Wrong input format at line: " + line + "\n", false, ""}};
  }
  // "Error in loading Cover Tree", on standard output.
  [[noreturn]] static void loading_error() { throw model_error{{"Error in loading Cover Tree\n", true, ""}}; }
  // "Wrong input format at line <point + 1>".
  [[noreturn]] static void element_error(int point) {
    throw model_error{{"Wrong input format at line " + std::to_string(point + 1) + "\n", false, ""}};
  }

  // The rest of a header line after `key`: the text of its value.
  const char* header_value(const char* key) {
    const std::size_t n = std::strlen(key);
    if (!next_line() || line.compare(0, n, key) != 0) format_error();
    return line.c_str() + n;
  }
  // A value must fill the rest of its line, but for white space.
  void check_rest(const char* rest) const {
    while (*rest != '\0' && std::isspace(static_cast<unsigned char>(*rest))) ++rest;
    if (*rest != '\0') format_error();
  }
  // "key value" with an integer value in [low, high].
  int header_int(const char* key, long long low, long long high) {
    const char* text = header_value(key);
    char* rest;
    errno = 0;
    const long long value = std::strtoll(text, &rest, 10);
    if (rest == text || errno == ERANGE || value < low || value > high) format_error();
    check_rest(rest);
    return static_cast<int>(value);
  }
  // "key value" with a finite value.
  double header_double(const char* key) {
    const char* text = header_value(key);
    char* rest;
    const double value = std::strtod(text, &rest);
    if (rest == text || !std::isfinite(value)) format_error();
    check_rest(rest);
    return value;
  }

  // One integer of a point or node line; false when none can be read.
  bool number(long long* value) { return std::fscanf(f, " %lld", value) == 1; }
};

// Writes the levels of the built tree t.
void write_tree_levels(std::FILE* f, const ct_tree* t);

// Restores the stored levels into ct, whose tree holds its point table and
// the header's rt_min_lev and rt_max_lev, and indexes them for the searches.
// Each level must hold exactly as many nodes as the non-leaf nodes above it
// have child slots, the first level one node; the levels end with the first
// level of leaves only. A branching tree must span exactly the levels
// rt_max_lev .. rt_min_lev of its header, which the searches walk. No level
// has more nodes than there are points, so the child slots of a level are
// refused as soon as they pass that count. Throws model_error.
void read_tree_levels(model_reader& r, cover_tree* ct);

// Instead of the stored levels, a new tree over the points of ct's point
// table (the centres); node ids are centre positions. Centres that the
// header's levels (stored_min_lev, stored_max_lev) cannot describe (farther
// apart than the stored tree reaches, or closer than it descends, under a
// high relaxation) would build millions of levels from a few bytes: they
// fail the read, quoting the header line they contradict. Prints "allocated
// nodes %d\n" unless silent. Throws model_error.
void build_center_tree(model_reader& r, cover_tree* ct, int stored_min_lev, int stored_max_lev);
