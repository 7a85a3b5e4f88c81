#pragma once
// Test helper: a FUSE file system that answers what looking up, creating, opening, renaming
// and removing files in its root needs, and WRITEs up to a number of bytes in all; every later
// WRITE, and every FSYNC, it leaves unanswered until the mount is released (those calls then
// fail). So it looks like a network mount that stopped responding in the middle of a file.
// Files live in memory, in the root only, and hold no data. A thread of the test serves the
// mount; it mounts only in a private mount namespace, like HungMount.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/hung_mount.hpp"

namespace calvenmoor::testing {

class WriteHangingMount {
 public:
  static std::expected<std::unique_ptr<WriteHangingMount>, std::string> mount(const std::filesystem::path& dir,
                                                                              const std::string& outer_namespace,
                                                                              std::uint64_t bytes_answered);

  // WRITE and FSYNC calls left waiting so far.
  std::size_t calls_waiting() const { return calls_waiting_.load(); }

  // Ends the server, then releases the mount: the calls waiting fail.
  void release();
  ~WriteHangingMount() { release(); }

  WriteHangingMount(const WriteHangingMount&) = delete;
  WriteHangingMount& operator=(const WriteHangingMount&) = delete;

 private:
  WriteHangingMount(std::unique_ptr<HungMount> mount, int stop, std::uint64_t bytes_answered);
  std::unique_ptr<HungMount> mount_;
  int stop_;  // an eventfd: readable once the server is to end
  std::atomic<std::size_t> calls_waiting_{0};
  std::thread server_;
};

}  // namespace calvenmoor::testing
