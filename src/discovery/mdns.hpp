#pragma once
// Multicast DNS discovery: registers this PC as a "_calvenmoor._tcp.local." service that
// points at the LAN daemon's port and carries the public key, and browses the same type,
// printing every service it resolves.
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "identity/crypto_state.hpp"

namespace calvenmoor {

inline constexpr std::string_view MDNS_SERVICE_TYPE = "_calvenmoor._tcp.local.";

// Creates the responder, registers the service and starts the browse with its consumer on
// the blocking pool, printing a line for each step; then returns. Registration and browse
// stay in place until the process ends. When no responder can be had, or it refuses the
// record, it prints the failure on the error output and returns.
boost::asio::awaitable<void> run_mdns_discovery(std::shared_ptr<CryptoState> state);

}  // namespace calvenmoor
