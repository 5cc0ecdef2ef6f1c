#pragma once
// Cutting the training set into overlapping local problems.
//
// A local problem (a sample_set of which only count, y and x are used) holds
// the K nearest training points of a centre in rank order; the first
// min(K, KP) of them are the points it may be responsible for. Each
// training point i of the tree's point table ends up assigned to exactly one
// problem: it lies at rank k_rank[i] of problem lpm_ind[i].
struct cover_tree;
struct ct_node;

// Builds every local problem of a built tree, walking it level by level
// from the search start; a node becomes a centre only while it holds an
// unassigned point. Requires ct->K and ct->KP to be set.
//
// K above the number of training points is lowered to it and KP below 1 is
// raised to 1 (both written back into ct). After the call every point of
// the point table has 0 <= k_rank < KP and 0 <= lpm_ind < n_local_probs, with
// the smallest rank it reached and, among equal ranks, the problem created
// first. A point the walk could not assign (a node holding more than KP
// coincident points) joins the problem of an assigned point coincident with
// it, or else the problem where it has its best rank, with that rank.
//
// Grows ct->l_probs and ct->local_models together (new model slots null) and
// reuses ct->arr / ct->ddd as candidate storage. Prints the walk's progress
// lines unless ct->silent.
void createLocalProbs(cover_tree* ct);

// Creates the local problem centred on `node` unless every point it holds is
// already assigned; assigns the problem's first min(K, KP) points by the
// smallest-rank / first-created rule.
void build_local_problem(cover_tree* ct, ct_node* node);
