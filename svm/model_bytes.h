#pragma once
// A trained SVM as bytes, for the trip between the processes of an MPI job
// (data/processes.h): every number in its memory form, so that the model
// read back predicts exactly as the one written, unlike the model file's
// decimal text.
//
// Support vectors are not copied: each travels as a position that the
// caller's `position_of` gives and `vector_at` turns back into the vector,
// in a point table that every process holds alike (the tree's).
#include <cstdint>
#include <functional>

#include "data/task_bytes.h"
#include "svm/trained_svm.h"

// Appends `model` (which must not own its vectors; its settings' weight
// arrays are not written, and read back as absent).
void pack_trained_svm(const trained_svm& model,
                      const std::function<int32_t(const sparse_feature*)>& position_of,
                      byte_writer& out);

// A new model (free it with free_trained_svm) from what pack_trained_svm
// wrote.
trained_svm* unpack_trained_svm(byte_reader& in,
                                const std::function<sparse_feature*(int32_t)>& vector_at);
