#pragma once
// What an opened command does, the same on both channels: READ_DIR lists the allowed directory
// (or the first shared root) and answers with a sealed reply; DOWNLOAD_FILE and RESUME_STREAM
// that pass the access rule start a stream; a refused download is ignored without a line, a
// RESUME_STREAM whose "file_id" is longer than kMaxFileIdLength with one. The
// channel supplies where the reply goes, how a stream runs and its own printed lines.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "files/download_start.hpp"
#include "files/sealed_command.hpp"
#include "files/transfer_registry.hpp"
#include "identity/crypto_state.hpp"

namespace calvenmoor {

// The roots and the flag as read while deciding one command (each under its own lock), and
// the directory a READ_DIR lists, opened: nothing when the path is refused and no folder is
// shared.
struct ReadDirDecision {
  std::optional<ReadDirTarget> target;
  std::vector<std::filesystem::path> roots;
  bool share_entire_pc = false;
};
ReadDirDecision decide_read_dir(const CryptoState& state, const FileCommand& command);

// The stream an allowed download asks for; nothing when the access rule refuses its path. The
// stream checks again what it opens when its turn comes (files/download_start).
std::optional<DownloadRequest> decide_download(const CryptoState& state, const FileCommand& command,
                                               const PublicKey& device_key);

// What differs between the channels.
class CommandChannel {
 public:
  virtual ~CommandChannel() = default;
  // The line printed for a READ_DIR before its directory is listed.
  virtual void print_read_dir(const ReadDirDecision& decision) = 0;
  // Queues a sealed READ_DIR reply, waiting for room; a reply that cannot be queued is dropped.
  virtual boost::asio::awaitable<void> send_reply(std::string envelope_text) = 0;
  // Prints the channel's line for an allowed download and starts its stream as a task of its
  // own; `command_key` is the key the command came under, for a stream that seals its chunks.
  virtual void start_stream(DownloadRequest request, const BoxKey& command_key) = 0;
};

// Carries out one opened command on `channel`: a READ_DIR reply is queued before it returns,
// a download only started, under the stream turns of `owner`, the connection or data channel
// the command came on. Deciding and listing run on the blocking pool.
boost::asio::awaitable<void> carry_out_command(const CryptoState& state, const OpenedCommand& opened,
                                               CommandChannel& channel, UploadOwner owner);

}  // namespace calvenmoor
