#pragma once
// Warnings about the classes of a dataset a program trains on or edits: one
// line each on standard error (or a parallel task's capture). The run goes
// on and its results stay what they are; the lines only say that they are
// degenerate. A class is a label value.
#include "data/sample_set.h"

// When every sample of `set` (count > 0) has the same label:
// "Warning: the training set holds one class only (label %.16g)\n".
void warn_if_one_class(const sample_set& set);

// For every class of `set` all of whose samples an edit removes
// (removed[i] != 0 for sample i), in the order the classes first appear:
// "Warning: the edit removed every sample of class %.16g (%d samples)\n".
void warn_of_removed_classes(const sample_set& set, const char* removed);
