#include "data/read_failure.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "data/alloc.h"

namespace {

// A caller's hook: the failure comes back as an exception with its text.
struct caught_failure : std::runtime_error {
  bool on_stdout;
  caught_failure(const read_failure& f) : std::runtime_error(f.message), on_stdout(f.on_stdout) {}
};
void throw_failure(const read_failure& failure) { throw caught_failure(failure); }

// Installs a hook for one test and puts the default back.
class FailureHook : public testing::Test {
 protected:
  void SetUp() override { failure_hook = throw_failure; }
  void TearDown() override { failure_hook = exit_with; }
};

TEST_F(FailureHook, ReceivesTheFormattedMessageAndItsStream) {
  try {
    fail_run(true, " BIG ERROR %.3f point %d\n", 0.5, 7);
    FAIL() << "fail_run returned";
  } catch (const caught_failure& f) {
    EXPECT_STREQ(f.what(), " BIG ERROR 0.500 point 7\n");
    EXPECT_TRUE(f.on_stdout);
  }
  // Longer than any fixed buffer: the whole text arrives.
  const std::string name(3000, 'x');
  try {
    fail_run(false, "can't open %s\n", name.c_str());
  } catch (const caught_failure& f) {
    EXPECT_EQ(std::string(f.what()), "can't open " + name + "\n");
    EXPECT_FALSE(f.on_stdout);
  }
}

TEST_F(FailureHook, AnAllocationThatCannotBeMetReachesTheCaller) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer ends the process on an allocation this large";
#endif
  EXPECT_THROW(malloc_or_exit(static_cast<std::size_t>(-1) / 2, "huge"), caught_failure);
}

// A hook that returns does not let the run go on.
void returning_hook(const read_failure&) {}

TEST(FailureHookDeathTest, DefaultAndReturningHooksEndTheProgramWithStatusOne) {
  EXPECT_EXIT(fail_run(false, "cover tree: %s\n", "stop"), testing::ExitedWithCode(1), "cover tree: stop");
  EXPECT_EXIT(
      {
        failure_hook = returning_hook;
        fail_run(false, "still %s\n", "ends");
      },
      testing::ExitedWithCode(1), "still ends");
}

}  // namespace
