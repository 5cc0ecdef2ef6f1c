#pragma once
// Fuzz targets: each feeds one input to one reader through its error-returning
// core and checks what came back. The libFuzzer programs of this folder call
// them, and so does the test that replays the regression corpus, so a kept
// input runs exactly the same code in both.
//
// Each returns an empty string when the input was handled properly (read,
// or refused with a message), otherwise what went wrong.
#include <cstddef>
#include <cstdint>
#include <string>

// The bytes are a dataset file.
std::string fuzz_dataset_reader(const std::uint8_t* data, std::size_t size);

// The bytes are a model file, loaded in both retrieval modes and queried.
std::string fuzz_model_file(const std::uint8_t* data, std::size_t size);

// The bytes are one SVM section, read against a fixed table of ten points.
std::string fuzz_svm_section(const std::uint8_t* data, std::size_t size);

// The first byte picks a program (Tovu-SVM-train, Tovu-SVM-predict, Kelmo,
// KelmoSVM, Ostrel, KelmoSVM-nr: the byte modulo 6), the rest is its
// command line, arguments separated by '\0'.
std::string fuzz_options(const std::uint8_t* data, std::size_t size);
