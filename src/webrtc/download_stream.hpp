#pragma once
// One internet download: a sealed FILE_START (DOWNLOAD_FILE only), then one unsealed chunk
// frame per 512 KiB read, into the outbound queue of the channel that asked for it; it ends
// when that queue closes (the channel has ended). Runs as a task of its own; its only outputs
// are the queued messages and its lines.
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
  MessageSender outbound;  // the queue of the channel that asked
};

boost::asio::awaitable<void> stream_file_over_webrtc(WebRtcDownload download);

}  // namespace calvenmoor
