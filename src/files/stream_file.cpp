#include "files/stream_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace calvenmoor {

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<StreamFile, StreamFileError> open_stream_file(const std::filesystem::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(StreamFileError{StreamFileError::Step::open, errno});
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return std::unexpected(StreamFileError{StreamFileError::Step::metadata, errno});
  }
  return StreamFile{std::move(file), static_cast<std::uint64_t>(info.st_size)};
}

std::expected<std::size_t, int> read_full(int fd, char* data, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    ssize_t got = ::read(fd, data + total, size - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

}  // namespace calvenmoor
