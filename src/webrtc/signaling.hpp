#pragma once
// The signaling client: one secure WebSocket connection to the signaling server at a time.
// It registers this PC's device id, joins the room named by the session PIN, hands the
// phone's offers and ICE candidates to the peer-connection side and records the server's
// peer announcements. Connection attempts that fail are retried after 1, 2, 4 ... 30 seconds;
// a connection that worked and then ended is followed by a new attempt at once. A connection
// that hears nothing (not even the answer to its ping) for a while has ended too, and so has one
// whose server sends a message larger than any signaling message.
//
// The server's certificate and host name are verified against the system's trust store
// (OpenSSL's default verify paths: SSL_CERT_FILE and SSL_CERT_DIR replace its file and folder).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "identity/crypto_state.hpp"
#include "util/async_lock.hpp"
#include "util/bounded_queue.hpp"
#include "util/json.hpp"

namespace calvenmoor {

inline constexpr std::chrono::seconds SIGNALING_BACKOFF_START{1};
inline constexpr std::chrono::seconds SIGNALING_BACKOFF_MAX{30};
inline constexpr std::size_t SIGNALING_OUTBOUND_CAPACITY = 50;

struct SignalingLimits {
  // A ping goes out this often; nothing received (not even the pong) in the interval after a
  // ping ends the connection.
  std::chrono::milliseconds ping_interval{20'000};
  // Signaling messages are a few KiB: a larger one ends the connection.
  std::size_t largest_message = 1'048'576;
};

// Messages for the server, written by the connection's writer task.
using SignalingQueue = BoundedQueue<Json>;

struct SignalingEndpoint {
  std::string host;
  std::string port = "443";
  // "wss://host", with ":port" only when it is not 443.
  std::string url() const;
};

class PeerConnection;

// What one signaling connection gives the peer-connection side.
struct SignalingConnection {
  std::string room;              // the session PIN: "roomId" of every message sent
  SignalingQueue::Sender queue;  // clone it into each candidate handler
  // The peer connection of the latest offer; held across WebRTC operations, so asynchronous.
  AsyncSharedGuarded<std::shared_ptr<PeerConnection>> current_peer_connection;
};

// Where the read loop sends offers and remote candidates; each call is awaited before the
// next frame is read.
class OfferHandler {
 public:
  virtual ~OfferHandler() = default;
  virtual boost::asio::awaitable<void> handle_offer(const Json& message, SignalingConnection& connection) = 0;
  virtual boost::asio::awaitable<void> handle_remote_ice_candidate(const Json& message,
                                                                   SignalingConnection& connection) = 0;
  // After a "peer-connected" that named a peer, and after every "peer-disconnected".
  virtual void peer_announced() {}
  virtual void peer_left() {}
};

// "peer-connected": stores "peerDeviceId" as the associated peer, as the server sent it.
// False when the message names none.
bool handle_peer_connected(const Json& message, CryptoState& state);
// "peer-disconnected": clears the associated peer and the active data channel's sender.
void handle_peer_disconnected(CryptoState& state);

// One frame from the server, handled to its end: a text frame that parses as JSON goes by
// its "type" to `offers` or to the peer announcements above; anything else is ignored, and so
// is a handler's failure.
boost::asio::awaitable<void> handle_signaling_frame(std::string_view frame, bool text, SignalingConnection& connection,
                                                    CryptoState& state, OfferHandler& offers);

// Never returns. Run it on a strand: the socket's reader and writer share it.
boost::asio::awaitable<void> run_webrtc_manager(std::shared_ptr<CryptoState> state, SignalingEndpoint endpoint,
                                                std::shared_ptr<OfferHandler> offers, SignalingLimits limits = {});

}  // namespace calvenmoor
