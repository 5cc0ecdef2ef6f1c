// Dataset reader target: the bytes are parsed as a dataset file. A file that
// is read must give exactly the samples the format promises; one that is not
// must be refused with a message.
#include <cmath>
#include <string>

#include "data/read_failure.h"
#include "data/reader.h"
#include "fuzz/targets.h"

namespace {

// Samples of a text: its newlines, and a last line without one.
int line_count(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

// What a read set must satisfy: one sample per line, every vector ending with
// its own sentinel after features of ascending positive indices and finite
// values, every label finite.
std::string check_samples(const sample_set& set, const std::string& text) {
  if (set.count != line_count(text)) return "sample count differs from the line count";
  for (int i = 0; i < set.count; ++i) {
    if (!std::isfinite(set.y[i])) return "label not finite at sample " + std::to_string(i);
    const sparse_feature* x = set.x[i];
    // One block in file order: the first vector at its start, every other
    // one past the sentinel of the one before.
    if (i == 0 ? x != set.vector_block : x <= sentinel_of(set.x[i - 1]))
      return "vector not after the one before at sample " + std::to_string(i);
    int previous = 0;
    for (; x->index > 0; ++x) {
      if (x->index <= previous) return "indices not ascending at sample " + std::to_string(i);
      if (!std::isfinite(x->value)) return "value not finite at sample " + std::to_string(i);
      previous = x->index;
    }
    if (x->index != -i) return "wrong sentinel at sample " + std::to_string(i);
  }
  return "";
}

}  // namespace

std::string fuzz_dataset_reader(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  sample_set set;
  read_failure failure;
  if (!parse_dataset(text.c_str(), text.size(), &set, &failure)) {
    if (failure.message.empty()) return "refused without a message";
    if (set.count != 0 || set.x != nullptr || set.y != nullptr || set.vector_block != nullptr)
      return "refused but left samples behind";
    return "";
  }
  std::string problem = check_samples(set, text);
  free_dataset(&set);
  return problem;
}
