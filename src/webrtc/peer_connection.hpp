#pragma once
// One WebRTC peer connection on GStreamer's webrtcbin, answering side only: the phone offers and
// opens the data channel. Its events (local candidates, state changes, new data channels) come
// on the stack's own threads through the handlers given at creation.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "webrtc/data_channel.hpp"
#include "wire/internet_messages.hpp"

namespace calvenmoor {

struct PeerConnectionHandlers {
  // Each gathered candidate; nothing once gathering is complete.
  std::function<void(std::optional<LocalIceCandidate>)> on_ice_candidate;
  // "new", "connecting", "connected", "disconnected", "failed" or "closed".
  std::function<void(std::string_view state)> on_state_change;
  // A data channel the phone opened; it keeps its peer connection alive.
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
};

// Checks that the text parses as an SDP message; the error is the parser's description.
std::expected<void, std::string> parse_sdp(std::string_view sdp);

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // `stun_server` is "host:port" or empty for none. Data channels deliver their incoming
  // messages through `executor`.
  static std::expected<std::shared_ptr<PeerConnection>, std::string> create(const std::string& stun_server,
                                                                            boost::asio::any_io_executor executor,
                                                                            PeerConnectionHandlers handlers);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  boost::asio::awaitable<std::expected<void, std::string>> set_remote_offer(std::string sdp);
  // The answer's SDP text.
  boost::asio::awaitable<std::expected<std::string, std::string>> create_answer();
  boost::asio::awaitable<std::expected<void, std::string>> set_local_answer(std::string sdp);
  // Hands a remote candidate to the ICE agent for the media line whose mid is `sdp_mid` (by
  // its index when the mid is empty). Refused, with the reason, when the remote description
  // has no such media line or the candidate line is not one the agent can use.
  std::expected<void, std::string> add_ice_candidate(const RemoteIceCandidate& candidate);
  // Stops the connection and its data channels at once. A stack thread that waits on a full
  // inbox returns first, so the stop never waits on the runtime.
  void close();
  // Tells the phone first: closes every open data channel of the connection, then stops it
  // once they all read closed, or after 2 s at most, so that the closes reach the phone
  // before its SCTP association and DTLS transport are cut. From now on the connection has
  // ended, and `why` says why.
  void close_after_notice(std::string why = "closed");
  // Closed here, or the phone has ended it: its connection or ICE state is "failed" or
  // "closed", its SCTP association or DTLS transport has closed (or failed), or an element of
  // its pipeline reported an error (an aborted SCTP association shows only this way).
  bool has_ended() const { return why_ended().has_value(); }
  // Why it has ended ("closed", "failed", or what `close_after_notice` was given); nothing
  // while it lasts.
  std::optional<std::string> why_ended() const;

  struct Impl;

 private:
  explicit PeerConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace calvenmoor
