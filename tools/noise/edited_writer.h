#pragma once
// Writers of edited datasets: the samples a noise-reduction run keeps, in the
// dataset format every program of the suite reads.
//
// Line of a kept sample: "%f\t" label, "%d:%g\t" per feature (vector order),
// then, for write_edited only, "#%d\t" with the vector's sentinel index
// (minus the sample's position in the input), then "\n". Removed samples
// leave no line. Values keep six significant digits ("%g").
#include <string>

#include "data/sample_set.h"

// Both writers read `set` (count, y, x, in input order) and `removed` (one
// flag per sample of the set: 0 keep, 1 removed) and own nothing. Each first
// prints "%s\n" with `name` on standard output. A file that cannot be
// created or written is named on standard error ("can't create ..." /
// "can't write ...") and the writer returns false; true otherwise. Files
// appear under their names only once complete (data/output_file.h), both
// ones of write_edited_with_ids only once both are complete.

// The edited dataset, each line marked with its sample's input position as
// a "#" comment.
bool write_edited(const std::string& name, const sample_set* set, const char* removed);

// The edited dataset without comments, and the side file name + ".id" with
// one line per sample of the set, kept or removed: "1\n" removed, "0\n"
// kept.
bool write_edited_with_ids(const std::string& name, const sample_set* set, const char* removed);
