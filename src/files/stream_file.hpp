#pragma once
// The file a download stream reads: an owned descriptor, opened and read on the blocking pool
// so that no runtime worker waits on the file system; shared by the LAN and the internet
// streams.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/file_handle.hpp"

namespace calvenmoor {

// The open failure of anything that is not a regular file (a folder, FIFO, device, socket).
inline constexpr std::string_view kNotRegularFileText = "Not a regular file";

// A stream's file, opened read-only, with its size at that moment.
struct StreamFile {
  FileHandle file;
  std::uint64_t size = 0;
};

// Which step of opening failed, and the text to print for it; each stream prints its own line.
struct StreamFileError {
  enum class Step { open, metadata } step;
  std::string text;
};

// Opens without waiting (a FIFO has no writer to wait for) and refuses, as an open failure
// with kNotRegularFileText, anything that is not a regular file once opened.
boost::asio::awaitable<std::expected<StreamFile, StreamFileError>> open_stream_file(std::filesystem::path path);

// Reads from `offset` until `size` bytes are in or the file ends, so a short read never ends
// a stream early; the count read, or the system's text. Each read names its own offset, so
// several chunks of one file can be read at the same time.
boost::asio::awaitable<std::expected<std::size_t, std::string>> read_stream_chunk(const FileHandle& file,
                                                                                  std::uint64_t offset, char* data,
                                                                                  std::size_t size);

}  // namespace calvenmoor
