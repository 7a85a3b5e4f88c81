#pragma once
// Test helper: runs a test again in a process of its own in a private mount namespace
// (through `unshare --mount`), where it may mount file systems that nobody else ever meets.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/hung_mount.hpp"

namespace calvenmoor::testing {

constexpr const char* kPrivateMountsMarker = "CALVENMOOR_TEST_PRIVATE_MOUNTS";

// True in the run started by `run_in_private_mount_namespace` (a fixture sets up there only).
inline bool is_private_mount_run() { return std::getenv(kPrivateMountsMarker) != nullptr; }

// In that run, the mount namespace of the run that started it (for HungMount::mount).
inline std::string outer_mount_namespace() {
  const char* outer = std::getenv(kPrivateMountsMarker);
  return outer ? outer : "";
}

// True in the run that may mount (the test goes on); false in the calling run, after the run
// in the private namespace has ended, with a failure added when that run failed.
inline bool run_in_private_mount_namespace() {
  if (is_private_mount_run()) {
    if (mount_namespace() != outer_mount_namespace()) return true;
    ADD_FAILURE() << "not in a private mount namespace";
    return false;
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) {
    ADD_FAILURE() << "cannot find the test binary";
    return false;
  }
  ::setenv(kPrivateMountsMarker, mount_namespace().c_str(), 1);  // for the run started here only
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("unshare", "unshare", "--mount", "--propagation", "private", self.c_str(), filter.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::unsetenv(kPrivateMountsMarker);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "cannot run the test in a private mount namespace";
    return false;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in a private mount namespace failed";
  return false;
}

}  // namespace calvenmoor::testing
