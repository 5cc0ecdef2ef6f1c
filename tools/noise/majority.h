#pragma once
// The label vote of the kNN editing methods.

// Whether the neighbours' labels `labels[0..count)` accept a sample labelled
// `label`. Labels are compared as doubles; c is the highest count of any
// distinct label.
//  - strict (conservative false): every label counted c times equals
//    `label`, i.e. it is the only most frequent label; no neighbours accept.
//  - conservative: some label counted c times equals `label`, so a tie that
//    includes it accepts; no neighbours reject.
bool majority_agrees(const double* labels, int count, double label, bool conservative);
