#pragma once
// The file a download stream reads: an owned descriptor, opened and read on the blocking pool
// so that no runtime worker waits on the file system; shared by the LAN and the internet
// streams. A stream sends only what it announced: every chunk is read within the size the
// file had when it was opened, and a file that changes meanwhile ends the stream.
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "files/checked_open.hpp"
#include "platform/file_handle.hpp"

namespace calvenmoor {

// The open failure of anything that is not a regular file (a folder, FIFO, device, socket).
inline constexpr std::string_view kNotRegularFileText = "Not a regular file";

// A stream's file, opened read-only, with its size, modification and change times at that
// moment.
struct StreamFile {
  FileHandle file;
  std::uint64_t size = 0;
  timespec modified{};
  timespec changed{};  // st_ctim: no user can set it, so a rewrite that restores the time shows
};

// Which step of opening failed, and the text to print for it; each stream prints its own line
// (`not_allowed` none).
struct StreamFileError {
  enum class Step { not_allowed, open, metadata } step;
  std::string text;
};

// Opens what `path` leads to once it has passed the access rule of `scope` (files/
// checked_open): `not_allowed` when it has not, an open failure when it leads nowhere.
// Anything that is not a regular file is refused as an open failure with kNotRegularFileText
// before it is opened for reading, so no FIFO or device is ever opened.
boost::asio::awaitable<std::expected<StreamFile, StreamFileError>> open_stream_file(AccessScope scope,
                                                                                    std::filesystem::path path);

// Why a chunk was not read as announced: the read failed (the system's text), the file's
// size, modification time or change time is no longer what it was at the open, or the file ended early.
struct ChunkReadError {
  enum class Kind { read_failed, changed, short_read } kind;
  std::string text;
};

// Reads the chunk at `offset`: what the opened size leaves from there, at most `size` bytes,
// so a file that grows adds nothing. One fstat after the read tells whether the file changed;
// a chunk read from a changed or shortened file is an error and must not be sent. Each read
// names its own offset, so several chunks of one file can be read at the same time.
boost::asio::awaitable<std::expected<std::size_t, ChunkReadError>> read_stream_chunk(const StreamFile& file,
                                                                                     std::uint64_t offset, char* data,
                                                                                     std::size_t size);

// The stream's line for a chunk that was not read as announced, on the standard output:
// "Error reading chunk: {}" for a failed read; for a changed or shortened file, a line naming
// `path`, after which the stream ends without its completion line.
void print_chunk_read_error(const ChunkReadError& error, const std::filesystem::path& path);

}  // namespace calvenmoor
