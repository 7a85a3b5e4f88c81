#pragma once
// Test helper: runs a test again in a process of its own in a private mount namespace
// (`unshare --mount --propagation private`), where it may mount a small tmpfs, a read-only
// view of a folder or a file system that never answers without touching the machine's
// mounts. The suite runs as root inside in-netns.sh, which this needs.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/hung_mount.hpp"

namespace calvenmoor::testing {

inline constexpr const char* kPrivateMountsMarker = "CALVENMOOR_TEST_PRIVATE_MOUNTS";

// True in the run started by `run_in_private_mount_namespace` (a fixture sets up there only).
inline bool is_private_mount_run() { return std::getenv(kPrivateMountsMarker) != nullptr; }

// In that run, the mount namespace of the run that started it.
inline std::string outer_mount_namespace() {
  const char* outer = std::getenv(kPrivateMountsMarker);
  return outer ? outer : "";
}

// True in the run that may mount (the test goes on there); false in the calling run, after the
// run in the private namespace has ended, with a failure added when that run failed.
inline bool run_in_private_mount_namespace() {
  if (is_private_mount_run()) {
    if (mount_namespace() != outer_mount_namespace()) return true;
    ADD_FAILURE() << "not in a private mount namespace";
    return false;
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::error_code error;
  // Read here: inside unshare, /proc/self/exe would name unshare itself.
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
  pid_t waited = -1;
  while (child > 0 && (waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (child < 0 || waited != child) {
    ADD_FAILURE() << "cannot run the test in a private mount namespace";
    return false;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in a private mount namespace failed";
  return false;
}

// In the private run: a tmpfs of `bytes` over `folder` (which must exist); what was there is hidden.
inline void mount_small_tmpfs(const std::filesystem::path& folder, std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0)
      << folder << ": " << std::strerror(errno);
}

// In the private run: `folder` from here on read-only, with what it holds.
inline void make_read_only(const std::filesystem::path& folder) {
  ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
}

// Fills the file system that holds `folder` until a write fails for want of space.
inline void fill_up(const std::filesystem::path& folder) {
  const std::string filler = (folder / ".filler").string();
  FILE* file = std::fopen(filler.c_str(), "wb");
  ASSERT_NE(file, nullptr) << std::strerror(errno);
  const std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), file) == block.size() && std::fflush(file) == 0) {
  }
  std::fclose(file);
}

}  // namespace calvenmoor::testing
