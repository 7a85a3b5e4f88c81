#pragma once
// Test helper: runs the current test again in a child process inside a private mount
// namespace (`unshare --mount --propagation private`), where it may mount a small tmpfs or
// a read-only view of a folder without touching the machine's mounts. The suite runs as
// root inside in-netns.sh, which this needs.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace calvenmoor::testing {

inline constexpr const char* kPrivateMountVariable = "CALVENMOOR_TEST_PRIVATE_MOUNT";

// In the child: true, and the test goes on there. In the parent: runs this one test in the
// child, expects it to pass, and answers false (the caller returns).
inline bool in_private_mount_namespace() {
  if (std::getenv(kPrivateMountVariable) != nullptr) return true;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Read here: inside unshare, /proc/self/exe would name unshare itself.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {"unshare", "--mount", "--propagation", "private", "--", self,
                                   std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string marker = std::string(kPrivateMountVariable) + "=1";
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  envp.push_back(marker.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  int spawned = ::posix_spawnp(&child, "unshare", nullptr, nullptr, argv.data(), envp.data());
  EXPECT_EQ(spawned, 0) << "cannot start unshare";
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed in its mount namespace";
  return false;
}

// In the child: a tmpfs of `bytes` over `folder` (which must exist); what was there is hidden.
inline void mount_small_tmpfs(const std::filesystem::path& folder, std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0)
      << folder << ": " << std::strerror(errno);
}

// In the child: `folder` from here on read-only, with what it holds.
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
