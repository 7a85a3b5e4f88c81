#pragma once
// The internet link's command handler: every message of the data channel, text or binary,
// comes here with its kind. It is routed by what it holds, whatever its kind: pairing attempts
// are refused, sealed commands are opened with the pinned key of the device that signaling
// associated with this PC, and everything else is an upload frame.
// Failures are printed, never answered. Replies and downloads go to the queue of the channel
// the command came on, and to no other.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "files/transfer_registry.hpp"
#include "files/upload_lanes.hpp"
#include "identity/crypto_state.hpp"
#include "util/channel_message.hpp"

namespace calvenmoor {

// The data channel a message came on, as its commands see it.
struct WebRtcChannelLink {
  MessageSender outbound;  // the channel's own queue
  UploadOwner uploads;     // stands for the channel: its uploads and its downloads' turns
  // Called when a sealed command has opened with the pinned key: the channel's peer holds it.
  std::function<void()> on_key_shown;
  // Set once the channel's peer is known to hold the pinned key: its channel opened right after
  // the server announced that peer, or one of its sealed commands opened with the key. Only
  // then are its upload frames, which are not sealed, written.
  std::shared_ptr<std::atomic<bool>> holds_key = std::make_shared<std::atomic<bool>>(false);
  // The channel's uploads, each on a lane of its own, so that one whose file system stops
  // answering holds up only itself; made by `channel_upload_lanes`.
  std::shared_ptr<UploadLanes> lanes;
};

// The lanes of a channel's uploads (owner `uploads`), running on `executor`; what cannot be
// handled is printed as "Error handling incoming WebRTC chunk: {}".
std::shared_ptr<UploadLanes> channel_upload_lanes(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<TransferRegistry> registry, UploadOwner uploads);

// Handles one message to its end (a READ_DIR reply queued) before the channel's next message
// is taken, except upload frames, which are handed to their upload's lane (a sealed command
// waits until the frames before it are handled); downloads are started as tasks of their own
// on the caller's executor. `link` outlives the call; its `uploads` stands for the data channel in
// the upload registry and in the turns of its downloads.
boost::asio::awaitable<void> handle_webrtc_command(ChannelMessage message, std::shared_ptr<CryptoState> state,
                                                   const WebRtcChannelLink& link);

}  // namespace calvenmoor
