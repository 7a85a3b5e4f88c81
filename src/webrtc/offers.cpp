/*
 * Handles a phone's signaling messages for one internet link. Each offer is checked, the signaling
 * connection's previous peer connection is emptied from its slot and told to end, and a new peer
 * connection is created, given the offer and answered through the signaling queue. Only then is it
 * stored in the slot, where remote candidates find it. Local candidates go back through the same
 * queue, and each data channel the phone opens is passed to `on_data_channel` with the shared
 * roster, whose announce and leave calls come from the server's peer messages.
 */
#include "webrtc/offers.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "util/print.hpp"
#include "util/spawn.hpp"
#include "webrtc/peer_connection.hpp"
#include "wire/internet_messages.hpp"

namespace calvenmoor {
namespace {

// The handlers copy what they need, the room and queue, the state and roster, so they outlive the
// signaling call that made them.
PeerConnectionHandlers handlers_for(const SignalingConnection& connection, std::shared_ptr<CryptoState> state,
                                    std::shared_ptr<ChannelRoster> roster,
                                    boost::asio::any_io_executor signaling_executor,
                                    boost::asio::any_io_executor channel_executor,
                                    std::chrono::milliseconds stall_limit) {
  PeerConnectionHandlers handlers;
  // Candidates are queued in the order gathered: one strand runs their sends.
  handlers.on_ice_candidate = [room = connection.room, queue = connection.queue,
                               signaling_executor](std::optional<LocalIceCandidate> candidate) {
    // No candidate marks the end of gathering; nothing is sent for it.
    if (!candidate) return;
    // The send keeps its own share of the queue, so this handler may go before it runs.
    spawn_task(signaling_executor, queue.send(ice_candidate_message(*candidate, room)), "ICE candidate send");
  };
  handlers.on_state_change = [](std::string_view name) { print_fmt("Peer Connection State has changed: {}", name); };
  handlers.on_data_channel = [state = std::move(state), roster = std::move(roster), channel_executor,
                              stall_limit](std::shared_ptr<DataChannel> channel) {
    on_data_channel(std::move(channel), state, roster, channel_executor, stall_limit);
  };
  return handlers;
}

}  // namespace

WebRtcOffers::WebRtcOffers(std::shared_ptr<CryptoState> state, std::string stun_server,
                           boost::asio::any_io_executor executor, std::chrono::milliseconds stall_limit)
    : state_(std::move(state)),
      stun_server_(std::move(stun_server)),
      executor_(std::move(executor)),
      stall_limit_(stall_limit) {}

boost::asio::awaitable<void> WebRtcOffers::handle_offer(const Json& message, SignalingConnection& connection) {
  print_line("Received WebRTC offer");
  const std::string* sdp = offer_sdp(message);
  if (sdp == nullptr) co_return;
  const std::string offer = *sdp;
  // Checked before the slot is touched, so a malformed offer leaves the current peer connection
  // running.
  if (auto parsed = parse_sdp(offer); !parsed) {
    print_fmt("Failed to parse SDP offer: {}", parsed.error());
    co_return;
  }
  {
    // The previous connection's ending reads "replaced"; its open channels are closed first so the
    // phone sees them end.
    auto slot = co_await connection.current_peer_connection.write();
    if (auto previous = std::exchange(*slot, nullptr)) previous->close_after_notice("replaced");
  }
  auto signaling_executor = co_await boost::asio::this_coro::executor;
  auto handlers = handlers_for(connection, state_, roster_, signaling_executor, executor_, stall_limit_);
  auto created = PeerConnection::create(stun_server_, executor_, std::move(handlers));
  if (!created) co_return;
  auto peer = std::move(*created);
  // The new peer is closed on failure and never stored, so the slot stays empty.
  if (auto remote = co_await peer->set_remote_offer(offer); !remote) {
    print_fmt("Failed to set remote description: {}", remote.error());
    peer->close();
    co_return;
  }
  // A failed answer sends no reply, yet the peer is still stored below.
  if (auto answer = co_await peer->create_answer()) {
    if (co_await peer->set_local_answer(*answer)) {
      Json reply = answer_message(connection.room, *answer);
      co_await connection.queue.send(std::move(reply));
    }
  }
  // Stored only after the answer is queued; candidates that arrive earlier find the slot empty.
  auto slot = co_await connection.current_peer_connection.write();
  *slot = std::move(peer);
}

void WebRtcOffers::peer_announced() { roster_->peer_announced(); }

void WebRtcOffers::peer_left() { roster_->end_active(); }

boost::asio::awaitable<void> WebRtcOffers::handle_remote_ice_candidate(const Json& message,
                                                                       SignalingConnection& connection) {
  auto candidate = parse_remote_candidate(message);
  if (!candidate) co_return;
  auto slot = co_await connection.current_peer_connection.read();
  // No peer connection yet: the candidate is not kept for a later one.
  if (!*slot) co_return;
  // The candidate's media line is found from its mid or index, and the line is checked before
  // webrtcbin is given it.
  if (auto added = (*slot)->add_ice_candidate(*candidate); !added) {
    print_fmt("Failed to add ICE candidate: {}", added.error());
  }
}

}  // namespace calvenmoor
