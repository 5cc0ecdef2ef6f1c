// libFuzzer entry point of one target; LKM_FUZZ_TARGET names its function.
#include <cstdio>
#include <cstdlib>

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = LKM_FUZZ_TARGET(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "fuzz target check failed: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
