#pragma once
// The file a download stream reads: an owned descriptor and whole-chunk reads, shared by the
// LAN and the internet streams.
#include <cstddef>
#include <expected>
#include <string>

namespace calvenmoor {

// Closes its descriptor when it goes.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until `size` bytes are in or the file ends, so a short read never ends a stream
// early; the count read, or the errno.
std::expected<std::size_t, int> read_full(int fd, char* data, std::size_t size);

// The system's text for an errno value.
std::string system_error_text(int error);

}  // namespace calvenmoor
