#pragma once
// The model file: one text file holding the tree and kernel parameters, every
// training point with its label, local-problem assignment and vector, the
// cover tree level by level, and one SVM section per local problem.
//
// Layout, line by line:
//   COVER TREE version 0.5
//   PEN, n_points, rt_min_lev, rt_max_lev, n_local_probs, K, KP, svm_type,
//   kernel_type, then degree (polynomial only), gamma (polynomial, rbf,
//   sigmoid) and coef0 (polynomial, sigmoid), one "key value" per line;
//   one point line per point: "y k_rank lpm_ind count idx:val ... -id:self ";
//   an empty line;
//   the tree's levels (covertree/tree_file.h, which writes and reads them);
//   "MODELS", then the SVM sections separated by one empty line.
#include <cstdio>

#include "data/read_failure.h"
#include "local/machine_model.h"

// Writes the trained machine m (its tree's point table and levels, its
// local models) to `f`; the caller checks the stream.
void write_model(std::FILE* f, const machine_model* m);

// write_model into `file_name` as an output_file: the name holds the whole
// model or, when false is returned (the file could not be created or
// written), whatever it held before. The caller reports it.
bool write_model_file(const machine_model* m, const char* file_name);

// Loads `file_name` into a fresh `m` (made with its retrieval_mode over a
// tree constructed with PEN -1 and silent 1). Fills the tree's param, BASE,
// pows and tree, and m's K, KP, n_local_probs, local_models and
// stored_points.
//
// retrieval_mode 0 restores the stored tree without computing a distance;
// any other mode builds a new tree over the centres (points of rank 0), whose
// node ids are centre positions while tree->prob->lpm_ind keeps the model of
// every stored point by its id.
//
// Ownership: stored_points holds the vectors read from the file; they belong
// to m (its destructor frees them), and every other table and every support
// vector points into them. The settings belong to the caller, who frees
// m->tree->param after m.
//
// Returns false, loading nothing, when the file cannot be opened; the caller
// reports it. Every malformed file ends the program with status 1 after its
// message (read_model_stream lists them).
bool read_model_file(machine_model* m, const char* file_name);

// The reader's core: loads the model file open on `f` (named `file_name` in
// the messages), or returns false with the failure that the program prints
// before it exits with status 1. After a failure `m` holds what was read so
// far; it is released as after a load (delete it, then free its param).
//
// Failures: a header line that does not match its key, or whose value is not
// one the writer can have written ("%s file: Wrong input format at line:
// %s\n", quoting the line): PEN outside 0..max_relaxation, n_points below 1
// or more than the rest of the file can hold, levels whose radii the table
// cannot hold or more levels than the file can store, n_local_probs below 1
// or more sections than the file can hold, K outside 1..n_points, KP below 1, svm_type outside 0..4,
// kernel_type other than 0, 1, 2, a gamma or coef0 that is not finite; a
// version other than 0.5 ("%s file: Wrong cover type version (line: %s\n)");
// a missing point field or id ("Error in loading Cover Tree\n" on standard
// output); a point line whose label, rank, model index or elements are not
// what the writer writes, or whose element count differs from the elements
// on the line ("Wrong input format at line %d\n", with the point's number); a
// level that does not fill the child slots of the level above, ids out of
// range, more child slots in a level than there are points, a parent
// distance that is not finite, a missing LEVEL or MODELS line, stored levels
// that do not span the header's exactly (all "%s file: Wrong input format at
// line: %s\n"); and any SVM section that does not read, a file cut inside its
// last line included ("Error n svm_load_model2\n" on standard output, after
// the section's own note).
//
// Nothing is allocated for a count before the file is known to hold it. A
// stream that cannot seek is read into memory first.
bool read_model_stream(machine_model* m, std::FILE* f, const char* file_name, read_failure* failure);
