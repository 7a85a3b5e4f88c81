#pragma once
// The LAN handshake: a trusted device with its pinned key, or a new device with the pending
// pairing token, authenticates its connection. Accepted: the connection is registered in
// `connected_peers`, the key pinned and saved, and sealed HANDSHAKE_ACK and CONFIG answers
// (carrying this PC's "publicKey") are queued. Refused: an unsealed ERROR answer
// ("AUTH_CHALLENGE" or "KEY_MISMATCH") and no change. Malformed: no answer at all.
#include <boost/asio/awaitable.hpp>

#include "lan/connection.hpp"
#include "util/json.hpp"

namespace calvenmoor {

// `message` is a parsed object whose "type" is "HANDSHAKE".
boost::asio::awaitable<void> handle_handshake(LanConnection& connection, const Json& message);

}  // namespace calvenmoor
