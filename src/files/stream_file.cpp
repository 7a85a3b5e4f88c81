/*
 * Opens a download's file after the access check and reads chunks of it with pread, both on the
 * blocking pool so that no runtime worker waits on the file system. The open records the size,
 * modification time and change time. Each chunk read is clamped to that size and followed by an
 * fstat compared with all three, so a file that grew, shrank or was rewritten ends the stream
 * rather than sending mixed data. A StreamFile from open_stream_file must outlive every
 * read_stream_chunk on it.
 */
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

std::expected<StreamFile, StreamFileError> open_regular_file(const AccessScope& scope, const std::filesystem::path& path) {
  using Step = StreamFileError::Step;
  auto file = open_checked(scope, path, OpenedType::regular_file);
  if (!file) {
    // Maps each checked-open outcome to a step; a refusal carries no text because each stream
    // prints its own line for not_allowed.
    switch (file.error().kind) {
      case CheckedOpenError::Kind::refused:
        return std::unexpected(StreamFileError{Step::not_allowed, ""});
      case CheckedOpenError::Kind::wrong_type:
        return std::unexpected(StreamFileError{Step::open, std::string(kNotRegularFileText)});
      case CheckedOpenError::Kind::unreachable:  // removed meanwhile, say
      case CheckedOpenError::Kind::open_failed:
        return std::unexpected(StreamFileError{Step::open, system_error_text(file.error().error)});
    }
  }
  struct stat info {};
  // The fstat uses the opened descriptor, not the path, so the recorded size and times belong to
  // the very file that later reads use.
  if (::fstat(file->get(), &info) != 0) return std::unexpected(StreamFileError{Step::metadata, system_error_text(errno)});
  return StreamFile{std::move(*file), static_cast<std::uint64_t>(info.st_size), info.st_mtim, info.st_ctim};
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Unchanged only when size, modification time and change time all match the open; a rewrite that
// restores the size and the modification time still moves the change time.
bool is_unchanged(const StreamFile& file, const struct stat& now) {
  return static_cast<std::uint64_t>(now.st_size) == file.size && same_time(now.st_mtim, file.modified) &&
         same_time(now.st_ctim, file.changed);
}

// Reads until `size` bytes are in or the file ends, so a short read of the system does not
// end a chunk early.
std::expected<std::size_t, ChunkReadError> read_file_chunk(const StreamFile& file, std::uint64_t offset, char* data,
                                                           std::size_t size) {
  // Clamped to the size recorded at the open: size 100, offset 90 and a 64-byte buffer give 10.
  // Offset 100 or more gives 0, and then only the fstat check runs.
  const std::size_t wanted =
      offset >= file.size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, file.size - offset));
  std::size_t total = 0;
  while (total < wanted) {
    ssize_t got = ::pread(file.file.get(), data + total, wanted - total, static_cast<off_t>(offset + total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ChunkReadError{ChunkReadError::Kind::read_failed, system_error_text(errno)});
    }
    // End of file before `wanted`: the loop stops, and the shortfall is reported after the change
    // check.
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  // After the read, so that any write that reached these bytes before it shows.
  struct stat now {};
  if (::fstat(file.file.get(), &now) != 0) {
    return std::unexpected(ChunkReadError{ChunkReadError::Kind::read_failed, system_error_text(errno)});
  }
  // A change is reported ahead of a short read, since a file that shrank also yields too few
  // bytes.
  if (!is_unchanged(file, now)) return std::unexpected(ChunkReadError{ChunkReadError::Kind::changed, ""});
  if (total < wanted) return std::unexpected(ChunkReadError{ChunkReadError::Kind::short_read, ""});
  return total;
}

}  // namespace

boost::asio::awaitable<std::expected<StreamFile, StreamFileError>> open_stream_file(AccessScope scope,
                                                                                    std::filesystem::path path) {
  auto opened = co_await run_blocking([&] { return open_regular_file(scope, path); });
  if (!opened) co_return std::unexpected(StreamFileError{StreamFileError::Step::open, std::string(kBackgroundFailed)});
  co_return std::move(*opened);
}

boost::asio::awaitable<std::expected<std::size_t, ChunkReadError>> read_stream_chunk(const StreamFile& file,
                                                                                     std::uint64_t offset, char* data,
                                                                                     std::size_t size) {
  // Captures `file` by reference and `data` as a pointer, so the caller's StreamFile and buffer
  // must stay alive until this coroutine resumes.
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
