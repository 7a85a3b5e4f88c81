#pragma once
// Test helper: a FUSE file system that never answers, as a network mount that stopped
// responding looks to the program. Every call that reaches it waits until the mount is
// released, which makes those calls fail (the connection is aborted). A server that answers
// some calls reads them from `device()` (support/write_hanging_mount.hpp).
// Mounting needs a private mount namespace (`unshare --mount`), so that nothing outside the
// test ever meets the mount; support/private_mount.hpp runs a test in one.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace calvenmoor::testing {

// This process's mount namespace, as "mnt:[inode]"; empty when it cannot be read.
inline std::string mount_namespace() {
  std::error_code error;
  auto link = std::filesystem::read_symlink("/proc/self/ns/mnt", error);
  return error ? std::string() : link.string();
}

class HungMount {
 public:
  // Mounts the file system on the existing folder `dir`. `outer_namespace` is the mount
  // namespace that the private one was made from: nothing is mounted while this process is
  // still in it.
  static std::expected<std::unique_ptr<HungMount>, std::string> mount(const std::filesystem::path& dir,
                                                                      const std::string& outer_namespace) {
    const std::string ours = mount_namespace();
    if (ours.empty() || outer_namespace.empty() || ours == outer_namespace) {
      return std::unexpected(std::string("not in a private mount namespace"));
    }
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("/dev/fuse: ") + std::strerror(errno));
    const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("calvenmoor-hung", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::string("mount: ") + std::strerror(error));
    }
    return std::unique_ptr<HungMount>(new HungMount(dir, fd));
  }

  // Aborts the connection, so every call waiting on the mount fails, and detaches it.
  void release() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::umount2(dir_.c_str(), MNT_DETACH);
  }
  ~HungMount() { release(); }

  // The FUSE device the kernel sends this file system's calls to; -1 once released.
  int device() const { return fd_; }

  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;

 private:
  HungMount(std::filesystem::path dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
  std::filesystem::path dir_;
  int fd_;
};

}  // namespace calvenmoor::testing
