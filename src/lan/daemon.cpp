#include "lan/daemon.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "lan/beacon.hpp"
#include "lan/keep_alive.hpp"
#include "util/print.hpp"
#include "util/sleep.hpp"
#include "util/spawn.hpp"

namespace calvenmoor {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Failures that say the process is out of descriptors or memory for the moment; accepting
// again later can succeed, so they do not end the daemon.
bool is_transient_accept_error(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error == asio::error::connection_aborted ||
         error.value() == ENFILE;
}

// Ends a connection whose place a newcomer takes: on the connection's own strand, and only if
// it is still there.
std::function<void()> closer_of(const std::shared_ptr<LanWebSocket>& socket) {
  return [weak = std::weak_ptr<LanWebSocket>(socket), executor = socket->get_executor()] {
    asio::post(executor, [weak] {
      if (auto socket = weak.lock()) {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(*socket).close(ignored);
      }
    });
  };
}

}  // namespace

tcp::endpoint default_lan_endpoint() { return {asio::ip::address_v4::any(), LAN_PORT}; }

std::expected<tcp::acceptor, std::string> bind_lan_listener(asio::any_io_executor executor,
                                                            const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(error.message());
  return acceptor;
}

asio::awaitable<void> run_lan_daemon(std::shared_ptr<CryptoState> state, tcp::endpoint endpoint,
                                     LanConnectionLimits limits) {
  print_line("Starting Calvenmoor Desktop Local P2P daemon...");
  auto executor = co_await asio::this_coro::executor;
  // The beacon runs on its own, with its own state pointer, also when the bind fails.
  spawn_task(executor, run_lan_beacon(state), "LAN beacon");
  auto acceptor = bind_lan_listener(executor, endpoint);
  if (!acceptor) {
    print_fmt("Failed to bind to {}: {}", endpoint_text(endpoint), acceptor.error());
    co_return;
  }
  print_fmt("Listening for incoming P2P connections on {}", endpoint_text(endpoint));
  co_await accept_lan_connections(std::move(*acceptor), std::move(state), limits);
}

asio::awaitable<void> accept_lan_connections(tcp::acceptor acceptor, std::shared_ptr<CryptoState> state,
                                             LanConnectionLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  PendingConnections pending(limits.unauthenticated_total, limits.unauthenticated_per_source,
                             limits.unauthenticated_quiet_period);
  for (;;) {
    auto [error, stream] = co_await acceptor.async_accept(asio::make_strand(executor), kAwait);
    if (error) {
      if (!is_transient_accept_error(error)) co_return;
      co_await sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    boost::system::error_code peer_error;
    const auto peer = stream.remote_endpoint(peer_error);
    if (peer_error) continue;  // already gone; the stream closes here
    auto socket = std::make_shared<LanWebSocket>(std::move(stream));
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(*socket).set_option(tcp::no_delay(true), ignored);
    enable_keep_alive(boost::beast::get_lowest_layer(*socket));
    // Served once it has a place: at once, or after waiting unread for one of its address.
    auto serve = [socket, state, limits](PendingConnections::Place place) {
      auto strand = socket->get_executor();
      spawn_task(strand, handle_lan_connection(socket, state, limits, std::move(place)), "LAN connection");
    };
    pending.admit(peer.address(), closer_of(socket), std::move(serve));  // false: no room, closed unread
  }
}

asio::awaitable<void> handle_lan_connection(tcp::socket stream, std::shared_ptr<CryptoState> state,
                                            LanConnectionLimits limits) {
  auto socket = std::make_shared<LanWebSocket>(std::move(stream));
  co_await handle_lan_connection(std::move(socket), std::move(state), limits, std::nullopt);
}

asio::awaitable<void> handle_lan_connection(std::shared_ptr<LanWebSocket> socket, std::shared_ptr<CryptoState> state,
                                            LanConnectionLimits limits,
                                            std::optional<PendingConnections::Place> pending) {
  // Bounds the opening handshake, and the closing handshake of a connection that is failed;
  // an open connection has no idle timeout.
  socket->set_option(websocket::stream_base::timeout{limits.opening_handshake_timeout,
                                                     websocket::stream_base::none(), false});
  socket->next_layer().set_closing_timeout(limits.closing_handshake_timeout);
  auto [error] = co_await socket->async_accept(kAwait);
  if (error) co_return;
  if (pending) pending->note_progress();
  co_await handle_lan_messages(std::move(socket), std::move(state), limits, std::move(pending));
}

asio::awaitable<void> handle_lan_messages(std::shared_ptr<LanWebSocket> socket, std::shared_ptr<CryptoState> state,
                                          LanConnectionLimits limits, std::optional<PendingConnections::Place> pending) {
  LanSession session(std::move(socket), std::move(state), limits, std::move(pending));
  co_await session.run();
}

}  // namespace calvenmoor
