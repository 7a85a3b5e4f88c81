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

// Starts the responder, which registers the service and browses whenever the daemon runs
// (also when it starts late or restarts), with the browse consumer on the blocking pool,
// printing a line for each step; then returns. Registration and browse stay in place until
// the process ends. A record the responder would refuse is printed on the error output, and
// discovery ends there.
boost::asio::awaitable<void> run_mdns_discovery(std::shared_ptr<CryptoState> state);

// Withdraws every registration and ends every browse, whose consumers then return; a
// discovery started later ends at once. The
// program never calls it (discovery lasts as long as the process); a test that ends the
// runtime under discovery does, first.
void end_mdns_discovery();

}  // namespace calvenmoor
