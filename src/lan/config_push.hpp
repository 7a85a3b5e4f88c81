#pragma once
// The sharing configuration sent to LAN devices: after an accepted handshake and whenever
// the owner changes the shared folders or the share-entire-PC flag.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "identity/crypto_state.hpp"

namespace calvenmoor {

// The CONFIG message of the current sharing configuration; the roots and the flag are each
// read under their own lock.
std::string config_message_text(const CryptoState& state);

// Seals the current configuration for every device that is both connected on the LAN and
// pinned, each with its own key, and queues it on that device's connection (waiting for
// room). A failed seal or a closed queue skips that device; nothing is reported.
boost::asio::awaitable<void> push_config_to_peers(std::shared_ptr<CryptoState> state);

}  // namespace calvenmoor
