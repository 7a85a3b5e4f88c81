#pragma once
// The internet link as start-up starts it: the signaling client with webrtcbin peer
// connections behind it. Runs for the life of the process.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "identity/crypto_state.hpp"

namespace calvenmoor {

struct InternetLinkSettings {
  std::string signaling_host = "signal.calvenmoor.app";
  std::string signaling_port = "443";
  std::string stun_host = "stun.l.google.com";  // port 19302; empty: no STUN server
};

// Never returns.
boost::asio::awaitable<void> run_internet_link(std::shared_ptr<CryptoState> state, InternetLinkSettings settings);

}  // namespace calvenmoor
