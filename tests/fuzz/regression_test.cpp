// Replays every input kept in fuzz/regression/<target>/ through its fuzz
// target: each one once crashed, hung, leaked or was read wrongly, and must
// now be read or refused properly.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/targets.h"
#include "tests/support/run_program.h"

namespace {

struct fuzz_target {
  const char* name;
  std::string (*run)(const std::uint8_t* data, std::size_t size);
};

const fuzz_target targets[] = {
    {"dataset_reader", fuzz_dataset_reader},
    {"model_file", fuzz_model_file},
    {"options", fuzz_options},
    {"svm_section", fuzz_svm_section},
};

// The kept inputs of a target, in name order; none when it has no folder.
std::vector<std::string> kept_inputs(const std::string& target) {
  const std::string folder = std::string(LKM_SOURCE_DIR) + "/fuzz/regression/" + target;
  std::vector<std::string> files;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') files.push_back(folder + "/" + e->d_name);
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FuzzRegression, EveryKeptInputIsReadOrRefusedProperly) {
  for (const fuzz_target& target : targets) {
    for (const std::string& file : kept_inputs(target.name)) {
      const std::string bytes = read_file(file);
      EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "") << file;
    }
  }
}

}  // namespace
