#pragma once
// Routing a vector to the one local model responsible for it.
#include "data/sample_set.h"
#include "svm/trained_svm.h"

struct ct_node;
struct machine_model;
struct tree_search;
class local_machine;

// The local model of a tree point, by the sample id in its sentinel. The
// routing table covers every training point: in a tree over the centres of
// a model file it still holds the model of every stored point. An id
// without a model ends the program with a message on standard error,
// status 1.
trained_svm* model_of_point(const machine_model* m, const sparse_feature* point);

// The local model of x's nearest training point (the first point of the
// nearest tree node), searched on `search` (a state of m's tree). Writes
// x's self value into its sentinel; x is otherwise unchanged. Requires a
// tree with local problems and models.
// A nearest point without a model (a point table that was never assigned)
// ends the program with a message on standard error, status 1. `nearest`,
// when not null, is x's nearest node already found (nearest_nodes_by_scan,
// which set x's self value): nothing is searched.
trained_svm* model_for_point(const machine_model* m, tree_search& search, sparse_feature* x,
                             const ct_node* nearest = nullptr);

// Probability of the class labelled 1 for x according to its local model.
// 1 when that model only ever saw class 1; 0 when it never saw class 1 or
// carries no probability information. Allocates nothing for up to 64 classes.
double positive_probability(const machine_model* m, tree_search& search, sparse_feature* x,
                            const ct_node* nearest = nullptr);
// The same on a trained machine's own search state.
double positive_probability(local_machine* machine, sparse_feature* x);

// Whether some local model of two or more classes carries no probability
// information (a model file trained without -b 1): its probabilities are 0.
bool lacks_probabilities(const machine_model* m);

// The vote of the local models of x's k nearest centres (the first k points
// of the nearest candidate nodes, nearest first) over the label of x:
// majority_label of their predictions. `labels` has room for k labels.
// Prepares x for the query itself.
double center_vote_label(const machine_model* m, tree_search& search, sparse_feature* x, int k,
                         double* labels);
