#pragma once
// What the signaling client does with a phone's offer and candidates: one peer connection per
// signaling connection, made afresh for the latest offer, answered through the signaling queue;
// its data channels become the internet link (see data_channel.hpp).
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "identity/crypto_state.hpp"
#include "webrtc/signaling.hpp"

namespace calvenmoor {

class WebRtcOffers : public OfferHandler {
 public:
  // `stun_server`: "host:port", or empty for none. Data channels run on `executor`.
  WebRtcOffers(std::shared_ptr<CryptoState> state, std::string stun_server, boost::asio::any_io_executor executor);

  boost::asio::awaitable<void> handle_offer(const Json& message, SignalingConnection& connection) override;
  boost::asio::awaitable<void> handle_remote_ice_candidate(const Json& message,
                                                           SignalingConnection& connection) override;

 private:
  std::shared_ptr<CryptoState> state_;
  std::string stun_server_;
  boost::asio::any_io_executor executor_;
};

}  // namespace calvenmoor
