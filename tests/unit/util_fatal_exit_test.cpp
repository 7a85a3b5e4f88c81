#include "util/fatal_exit.hpp"

#include <gtest/gtest.h>

namespace calvenmoor {
namespace {

// The failure's line goes to the error output and the process ends with code 101.
TEST(FatalExitDeathTest, PrintsTheLineAndEndsWithCode101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_on_fatal_error("random source failed: no entropy"), testing::ExitedWithCode(101),
              "random source failed: no entropy");
}

}  // namespace
}  // namespace calvenmoor
