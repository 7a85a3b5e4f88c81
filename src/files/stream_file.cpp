#include "files/stream_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "platform/system_error.hpp"
#include "util/blocking_task.hpp"
#include "util/print.hpp"
#include "util/utf8.hpp"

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
  return StreamFile{std::move(file), static_cast<std::uint64_t>(info.st_size), info.st_mtim};
}

bool is_unchanged(const StreamFile& file, const struct stat& now) {
  return static_cast<std::uint64_t>(now.st_size) == file.size && now.st_mtim.tv_sec == file.modified.tv_sec &&
         now.st_mtim.tv_nsec == file.modified.tv_nsec;
}

// Reads until `size` bytes are in or the file ends, so a short read of the system does not
// end a chunk early.
std::expected<std::size_t, ChunkReadError> read_file_chunk(const StreamFile& file, std::uint64_t offset, char* data,
                                                           std::size_t size) {
  const std::size_t wanted =
      offset >= file.size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, file.size - offset));
  std::size_t total = 0;
  while (total < wanted) {
    ssize_t got = ::pread(file.file.get(), data + total, wanted - total, static_cast<off_t>(offset + total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ChunkReadError{ChunkReadError::Kind::read_failed, system_error_text(errno)});
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  // After the read, so that any write that reached these bytes before it shows.
  struct stat now {};
  if (::fstat(file.file.get(), &now) != 0) {
    return std::unexpected(ChunkReadError{ChunkReadError::Kind::read_failed, system_error_text(errno)});
  }
  if (!is_unchanged(file, now)) return std::unexpected(ChunkReadError{ChunkReadError::Kind::changed, ""});
  if (total < wanted) return std::unexpected(ChunkReadError{ChunkReadError::Kind::short_read, ""});
  return total;
}

}  // namespace

boost::asio::awaitable<std::expected<StreamFile, StreamFileError>> open_stream_file(std::filesystem::path path) {
  auto opened = co_await run_blocking([&] { return open_regular_file(path); });
  if (!opened) co_return std::unexpected(StreamFileError{StreamFileError::Step::open, std::string(kBackgroundFailed)});
  co_return std::move(*opened);
}

boost::asio::awaitable<std::expected<std::size_t, ChunkReadError>> read_stream_chunk(const StreamFile& file,
                                                                                     std::uint64_t offset, char* data,
                                                                                     std::size_t size) {
  auto got = co_await run_blocking([&file, offset, data, size] { return read_file_chunk(file, offset, data, size); });
  if (!got) co_return std::unexpected(ChunkReadError{ChunkReadError::Kind::read_failed, std::string(kBackgroundFailed)});
  co_return std::move(*got);
}

void print_chunk_read_error(const ChunkReadError& error, const std::filesystem::path& path) {
  switch (error.kind) {
    case ChunkReadError::Kind::read_failed:
      print_fmt("Error reading chunk: {}", error.text);
      break;
    case ChunkReadError::Kind::changed:
      print_fmt("Stopped the stream of '{}': the file changed while it was sent", path_text(path));
      break;
    case ChunkReadError::Kind::short_read:
      print_fmt("Stopped the stream of '{}': the file ended before its announced size", path_text(path));
      break;
  }
}

}  // namespace calvenmoor
