#pragma once
// One internet download: a sealed FILE_START (DOWNLOAD_FILE only), then one unsealed chunk
// frame per 512 KiB read, into whatever outbound queue `webrtc_outbound` holds at each
// message. Runs as a task of its own; its only outputs are the queued messages and its lines.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "files/download_start.hpp"
#include "identity/crypto_state.hpp"

namespace calvenmoor {

struct WebRtcDownload {
  DownloadRequest request;
  std::shared_ptr<CryptoState> state;
};

boost::asio::awaitable<void> stream_file_over_webrtc(WebRtcDownload download);

// The sender of the active data channel's queue, copied under its read lock; none when no
// data channel is active.
std::optional<MessageSender> current_webrtc_outbound(const CryptoState& state);

}  // namespace calvenmoor
