#include "files/stream_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.hpp"
#include "util/blocking_task.hpp"

namespace calvenmoor {
namespace {

constexpr std::string_view kBackgroundFailed = "background task failed";

std::expected<StreamFile, StreamFileError> open_regular_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer (and a device may wait too);
  // they are refused below once opened.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::unexpected(StreamFileError{StreamFileError::Step::open, system_error_text(errno)});
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return std::unexpected(StreamFileError{StreamFileError::Step::metadata, system_error_text(errno)});
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(StreamFileError{StreamFileError::Step::open, std::string(kNotRegularFileText)});
  }
  // Reads of a regular file wait for the disk as usual (they run on the blocking pool).
  if (const int flags = ::fcntl(file.get(), F_GETFL); flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return StreamFile{std::move(file), static_cast<std::uint64_t>(info.st_size)};
}

std::expected<std::size_t, std::string> read_file_chunk(const FileHandle& file, std::uint64_t offset, char* data,
                                                        std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    ssize_t got = ::pread(file.get(), data + total, size - total, static_cast<off_t>(offset + total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

}  // namespace

boost::asio::awaitable<std::expected<StreamFile, StreamFileError>> open_stream_file(std::filesystem::path path) {
  auto opened = co_await run_blocking([&] { return open_regular_file(path); });
  if (!opened) co_return std::unexpected(StreamFileError{StreamFileError::Step::open, std::string(kBackgroundFailed)});
  co_return std::move(*opened);
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> read_stream_chunk(const FileHandle& file,
                                                                                  std::uint64_t offset, char* data,
                                                                                  std::size_t size) {
  auto got = co_await run_blocking([&file, offset, data, size] { return read_file_chunk(file, offset, data, size); });
  if (!got) co_return std::unexpected(std::string(kBackgroundFailed));
  co_return *got;
}

}  // namespace calvenmoor
