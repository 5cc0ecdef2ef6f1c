#pragma once
// The dataset reader: sparse text, one sample per line.
#include <cstddef>

#include "data/read_failure.h"
#include "data/sample_set.h"

// Fills `out` (count, y, x) from the file; k_rank and lpm_ind stay null.
//
// Format: a label as "%lf" reads it, then white-space separated tokens, each
// a feature "%d:%lf" or a comment '#' followed by one word (spaces between
// '#' and the word allowed). Sample i's vector ends with the sentinel -i.
// Every stored index is in 1..INT_MAX and above the one before it, every
// value and label finite, every label within the int range.
// Every newline ends a sample; text after the last newline is a sample too.
// Each vector has room for the ':' and '#' characters of its line plus the
// sentinel; the vectors lie in one block (`vector_block`), in file order,
// each right after the room of the one before. An empty file gives count 0.
//
// Failures (the program prints the message and exits with status 1):
//   file cannot be opened   "can't open input file %s\n"     stderr, status 1
//   malformed token         "Wrong input format at line %d\n" stderr, status 1
//   (also a line that would receive more elements than its room)
//   unusable line           the same line, then one line saying why
//     (a feature index outside 1..2147483647 or not above the previous one,
//     a feature value nan or inf, a label nan, inf or outside the int range)
//   no label for a sample   "Error read problem\n"           stdout, status 1
//
// The parse runs on thread_count() threads (ordered_tasks.h), each taking a
// run of whole lines; what it gives and which failure it reports are those
// of a parse from the first line to the last.
//
// This form ends the program on a failure.
void read_dataset(const char* file_name, sample_set* out);

// The same read, returning false on a failure with its message in `failure`
// and `out` left empty (everything it held freed).
bool read_dataset(const char* file_name, sample_set* out, read_failure* failure);

// Reads a dataset held in memory: text[0..size), which must be followed by a
// '\0'. The text is left as it is. Returns as the form above.
bool parse_dataset(const char* text, std::size_t size, sample_set* out, read_failure* failure);
// The same with the threads' runs of lines cut about every `segment_bytes`
// characters instead of the reader's own size, so that tests can make small
// texts split.
bool parse_dataset(const char* text, std::size_t size, std::size_t segment_bytes, sample_set* out,
                   read_failure* failure);

// Frees what read_dataset allocated: the vectors' block and the y and x
// arrays (not the record itself); a single vector is never freed on its
// own. Only for the owner of the vectors: every other set merely points at
// them.
void free_dataset(sample_set* set);
