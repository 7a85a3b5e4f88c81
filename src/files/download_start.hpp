#pragma once
// The start of a download, the same on both channels: wait for the connection's stream turn
// (files/transfer_bounds), open the file (on the blocking pool, deciding again on what was
// opened with the access rule and refusing what is not a regular file), plan the stream, announce it with a sealed FILE_START
// unless it resumes, and move to the resume offset. The channel then sends the chunks its
// own way and prints its own lines.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "files/command_protocol.hpp"
#include "files/stream_file.hpp"
#include "files/transfer_bounds.hpp"
#include "identity/keys.hpp"

namespace calvenmoor {

// An allowed DOWNLOAD_FILE or RESUME_STREAM.
struct DownloadRequest {
  std::filesystem::path path;  // resolved and allowed
  bool resume = false;         // RESUME_STREAM
  std::optional<std::string> file_id;
  std::uint64_t resume_offset = 0;
  PublicKey device_key{};  // the device's pinned key when the command was opened
  std::shared_ptr<StreamTurns> turns;  // the requesting connection's; none: the stream starts at once
  AccessScope scope;  // what the request may reach; the file is checked against it once opened
};

// An open stream; its chunks are read from `plan.start_offset` on. It runs while its turn lives.
struct StartedDownload {
  StreamFile file;  // with its size when it was opened
  StreamPlan plan;  // `first_index` is the index of the first chunk to send
  StreamTurns::Turn turn;
};

// Which step failed, and the system's text (for `refused` the path); the channel prints it
// (print_download_start_error). `not_allowed`: what the path leads to when the stream starts
// is not shared (a link or folder swapped in meanwhile); it ends without a line or an answer,
// as a download refused at once does.
struct DownloadStartError {
  enum class Step { refused, not_allowed, open, metadata, transfer_id, seek } step;
  std::string text;
};

// Queues one text message for the device, waiting for room; a message that cannot be queued
// is lost and the stream goes on.
using SendText = std::function<boost::asio::awaitable<void>(std::string)>;

// FILE_START is sealed with the box key of `secret` and the request's device key, which is
// wiped once FILE_START has been queued or lost; a resume derives no key.
boost::asio::awaitable<std::expected<StartedDownload, DownloadStartError>> start_download(
    const DownloadRequest& request, const SecretKey& secret, const SendText& send_text);

// The stream's line for a failed start, on the standard output: "Download of '{}' refused:
// too many downloads on this connection" (the path), "Failed to open file for {stream_name}:
// {}", "Failed to read metadata for {stream_name}: {}" or "Failed to seek file for
// resumption: {}". A failed random source ends the stream without a line.
void print_download_start_error(const DownloadStartError& error, std::string_view stream_name);

}  // namespace calvenmoor
