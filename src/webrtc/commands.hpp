#pragma once
// The internet link's command handler: every message of the data channel, text or binary,
// comes here. Pairing attempts are refused, sealed commands are opened with the pinned key of
// the device that signaling associated with this PC, and everything else is an upload frame.
// Failures are printed, never answered.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "files/transfer_registry.hpp"
#include "identity/crypto_state.hpp"

namespace calvenmoor {

// Handles one message to its end (an upload chunk written, a READ_DIR reply queued) before
// the channel's next message is taken; downloads are started as tasks of their own on the
// caller's executor. `upload_owner` stands for the data channel the message came on: its
// uploads and the turns of its downloads.
boost::asio::awaitable<void> handle_webrtc_command(std::string message, std::shared_ptr<CryptoState> state,
                                                   UploadOwner upload_owner);

}  // namespace calvenmoor
