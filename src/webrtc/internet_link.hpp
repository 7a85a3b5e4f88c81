#pragma once
// The internet link as start-up starts it: the signaling client with webrtcbin peer
// connections behind it. Runs for the life of the process.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "identity/crypto_state.hpp"
#include "webrtc/link_settings.hpp"

namespace calvenmoor {

// Never returns.
boost::asio::awaitable<void> run_internet_link(std::shared_ptr<CryptoState> state, InternetLinkSettings settings);

}  // namespace calvenmoor
