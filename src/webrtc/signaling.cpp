#include "webrtc/signaling.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "util/line_text.hpp"
#include "util/print.hpp"
#include "util/sleep.hpp"
#include "util/spawn.hpp"
#include "wire/internet_messages.hpp"

namespace calvenmoor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using asio::use_awaitable;
constexpr auto as_result = asio::as_tuple(use_awaitable);
constexpr std::chrono::seconds kConnectTimeout{30};

// One connection's socket with the TLS context it was made from (the stream refers to it).
struct SignalingSocket {
  SignalingSocket(const asio::any_io_executor& executor, std::shared_ptr<asio::ssl::context> context)
      : tls(std::move(context)), ws(executor, *tls) {}
  std::shared_ptr<asio::ssl::context> tls;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
};

// The client's TLS context with OpenSSL's default trust store (or SSL_CERT_FILE/SSL_CERT_DIR).
// Loading the store parses every CA certificate of the system, which costs far more than a
// failed attempt otherwise does; one context serves every attempt of a client's run.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> signaling_tls_context() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return std::unexpected(ec.message());
  return context;
}

std::string host_header(const SignalingEndpoint& endpoint) {
  return endpoint.port == "443" ? endpoint.host : endpoint.host + ":" + endpoint.port;
}

// Name resolution, TCP, TLS with certificate and host-name checks, then the WebSocket handshake
// with the client's default request.
asio::awaitable<std::expected<std::shared_ptr<SignalingSocket>, std::string>> connect_signaling(
    const SignalingEndpoint& endpoint, const SignalingLimits& limits, std::shared_ptr<asio::ssl::context>& tls) {
  auto executor = co_await asio::this_coro::executor;
  if (!tls) {
    auto context = signaling_tls_context();
    if (!context) co_return std::unexpected(context.error());
    tls = std::move(*context);
  }
  auto socket = std::make_shared<SignalingSocket>(executor, tls);
  auto& tls_stream = socket->ws.next_layer();
  tls_stream.set_verify_mode(asio::ssl::verify_peer);
  tls_stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), endpoint.host.c_str())) {
    co_return std::unexpected(std::string("cannot set the server name"));
  }

  tcp::resolver resolver(executor);
  auto [resolve_error, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, as_result);
  if (resolve_error) co_return std::unexpected(resolve_error.message());
  auto& tcp_stream = beast::get_lowest_layer(socket->ws);
  tcp_stream.expires_after(kConnectTimeout);
  if (auto [error, where] = co_await tcp_stream.async_connect(results, as_result); error) {
    co_return std::unexpected(error.message());
  }
  if (auto [error] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, as_result); error) {
    co_return std::unexpected(error.message());
  }
  tcp_stream.expires_never();
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.idle_timeout = limits.ping_interval * 2;  // Beast pings at each half of it
  timeouts.keep_alive_pings = true;
  socket->ws.set_option(timeouts);
  socket->ws.read_message_max(limits.largest_message);
  if (auto [error] = co_await socket->ws.async_handshake(host_header(endpoint), "/", as_result); error) {
    co_return std::unexpected(error.message());
  }
  socket->ws.text(true);
  co_return socket;
}

asio::awaitable<bool> send_frame(SignalingSocket& socket, const Json& value) {
  const std::string text = to_compact_text(value);
  auto [error, written] = co_await socket.ws.async_write(asio::buffer(text), as_result);
  co_return !error;
}

// The only writer of the socket once the room is joined. Ends when every sender of its queue is
// gone or a write fails; what is queued then is dropped, and later puts fail.
asio::awaitable<void> run_signaling_writer(std::shared_ptr<SignalingSocket> socket, SignalingQueue::Receiver queue) {
  while (auto value = co_await queue.receive()) {
    if (!co_await send_frame(*socket, *value)) co_return;
  }
}

asio::awaitable<void> dispatch(const Json& value, SignalingConnection& connection, CryptoState& state,
                               OfferHandler& offers) {
  const SignalingKind kind = signaling_kind(value);
  if (kind == SignalingKind::offer) {
    co_await offers.handle_offer(value, connection);
  } else if (kind == SignalingKind::ice_candidate) {
    co_await offers.handle_remote_ice_candidate(value, connection);
  } else if (kind == SignalingKind::peer_connected) {
    if (handle_peer_connected(value, state)) offers.peer_announced();
  } else if (kind == SignalingKind::peer_disconnected) {
    handle_peer_disconnected(state);
    offers.peer_left();
  }
}

// Reads frames until the connection ends. Beast leaves a stream unusable after any read error,
// so an error ends the connection just as the end of the stream that follows it would.
asio::awaitable<void> read_frames(SignalingSocket& socket, SignalingConnection& connection, CryptoState& state,
                                  OfferHandler& offers) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await socket.ws.async_read(buffer, as_result);
    if (error) co_return;
    const bool text = socket.ws.got_text();
    std::string frame = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    co_await handle_signaling_frame(frame, text, connection, state, offers);
  }
}

}  // namespace

asio::awaitable<void> handle_signaling_frame(std::string_view frame, bool text, SignalingConnection& connection,
                                             CryptoState& state, OfferHandler& offers) {
  if (!text) co_return;
  auto value = parse_lenient(frame);
  if (!value) co_return;
  try {
    co_await dispatch(*value, connection, state, offers);
  } catch (const std::exception&) {
    // A handler's library failure must not end the signaling client.
  }
}

std::string SignalingEndpoint::url() const { return "wss://" + host_header(*this); }

bool handle_peer_connected(const Json& message, CryptoState& state) {
  const std::string* id = announced_peer_id(message);
  if (id == nullptr) return false;
  const std::string device_id = *id;
  state.webrtc_peer_id.set(device_id);
  print_fmt("WebRTC signaling: associated peer deviceId: {}", device_id_for_line(device_id));
  return true;
}

void handle_peer_disconnected(CryptoState& state) {
  state.webrtc_peer_id.set(std::nullopt);
  state.webrtc_outbound->set(std::nullopt);
  print_line("WebRTC signaling: peer disconnected");
}

asio::awaitable<void> run_webrtc_manager(std::shared_ptr<CryptoState> state, SignalingEndpoint endpoint,
                                         std::shared_ptr<OfferHandler> offers, SignalingLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  std::chrono::seconds backoff = SIGNALING_BACKOFF_START;
  std::shared_ptr<asio::ssl::context> tls;  // made at the first attempt
  for (;;) {
    const std::string url = endpoint.url();
    print_fmt("Connecting to Signaling Server at {}", url);
    auto socket = co_await connect_signaling(endpoint, limits, tls);
    if (!socket) {
      print_fmt("Failed to connect to signaling server: {}. Retrying in {}s...", socket.error(), backoff.count());
      co_await sleep_for(backoff);
      backoff = std::min(backoff * 2, SIGNALING_BACKOFF_MAX);
      continue;
    }
    backoff = SIGNALING_BACKOFF_START;
    print_line("Connected to Signaling Server");

    // (Built before the co_await: GCC 12 miscompiles braced initialisers inside one.)
    const Json register_device = register_device_message(state->device_id);
    if (!co_await send_frame(**socket, register_device)) continue;
    print_fmt("Registered deviceId: {}", state->device_id);
    SignalingConnection connection;
    connection.room = state->session_pin;
    const Json join_room = join_room_message(connection.room);
    if (!co_await send_frame(**socket, join_room)) continue;
    print_fmt("Joined room {}", connection.room);

    auto [sender, receiver] = SignalingQueue::create(executor, SIGNALING_OUTBOUND_CAPACITY);
    connection.queue = std::move(sender);
    spawn_task(executor, run_signaling_writer(*socket, std::move(receiver)), "signaling writer");

    co_await read_frames(**socket, connection, *state, *offers);
    print_line("Disconnected from Signaling Server");
    // The writer still holds the socket while candidate handlers hold its queue; closing it here
    // makes its next write fail, so nothing queued for this connection is sent elsewhere.
    boost::system::error_code ignored;
    beast::get_lowest_layer((*socket)->ws).socket().close(ignored);
  }
}

}  // namespace calvenmoor
