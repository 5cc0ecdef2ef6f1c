#pragma once
// Votes over the labels of neighbours, shared by the kNN tool and the
// predictor's center vote.
#include "covertree/cover_tree.h"

// The most frequent label among the points of `node` (labels[ind[j]] for
// each held point, in the node's order); equal counts go to the label seen
// first. A one-point node gives its label.
double node_plurality_label(const ct_node* node, const double* labels);

// Vote over k labels: the first label f wins as soon as it has (k + 1) / 2
// votes; otherwise the last label that differs from f. Two classes: the
// majority with ties to the first label. -1 for an empty list.
double majority_label(const double* labels, int k);

// Number of the k labels equal to 1.
double positive_count(const double* labels, int k);
