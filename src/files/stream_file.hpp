#pragma once
// The file a download stream reads: an owned descriptor and whole-chunk reads, shared by the
// LAN and the internet streams.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace calvenmoor {

// Closes its descriptor when it goes.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A stream's file, opened read-only, with its size at that moment.
struct StreamFile {
  FileHandle file;
  std::uint64_t size = 0;
};

// Which step of opening failed, and its errno; each stream prints its own line for it.
struct StreamFileError {
  enum class Step { open, metadata } step;
  int error;
};

std::expected<StreamFile, StreamFileError> open_stream_file(const std::filesystem::path& path);

// Reads until `size` bytes are in or the file ends, so a short read never ends a stream
// early; the count read, or the errno.
std::expected<std::size_t, int> read_full(int fd, char* data, std::size_t size);

// The system's text for an errno value.
std::string system_error_text(int error);

}  // namespace calvenmoor
