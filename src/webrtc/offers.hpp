#pragma once
// What the signaling client does with a phone's offer and candidates: one peer connection per
// signaling connection, made afresh for the latest offer (the one it replaces closes its channels
// first, so that the phone sees them end), answered through the signaling queue;
// its data channels become the internet link (see data_channel.hpp). The server's peer
// announcements decide which channel may receive pushes; "peer-disconnected" ends the active one.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "identity/crypto_state.hpp"
#include "webrtc/data_channel.hpp"
#include "webrtc/signaling.hpp"

namespace calvenmoor {

class WebRtcOffers : public OfferHandler {
 public:
  // `stun_server`: "host:port", or empty for none. Data channels run on `executor` and end once
  // their phone takes no data for `stall_limit`.
  WebRtcOffers(std::shared_ptr<CryptoState> state, std::string stun_server, boost::asio::any_io_executor executor,
               std::chrono::milliseconds stall_limit = DC_STALL_LIMIT);

  boost::asio::awaitable<void> handle_offer(const Json& message, SignalingConnection& connection) override;
  boost::asio::awaitable<void> handle_remote_ice_candidate(const Json& message,
                                                           SignalingConnection& connection) override;
  void peer_announced() override;
  void peer_left() override;

 private:
  std::shared_ptr<CryptoState> state_;
  std::shared_ptr<ChannelRoster> roster_ = std::make_shared<ChannelRoster>();
  std::string stun_server_;
  boost::asio::any_io_executor executor_;
  std::chrono::milliseconds stall_limit_;
};

}  // namespace calvenmoor
