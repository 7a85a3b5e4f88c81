#include "lan/daemon.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "lan/beacon.hpp"
#include "lan/connection.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A read buffer that grew for one large message is given back rather than kept per idle
// connection; upload frames (512 KiB and a header) fit below this.
constexpr std::size_t kKeptReadCapacity = 2 * 1024 * 1024;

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

// Downloads run beside the connection, not on its strand.
asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  return executor;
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
  asio::co_spawn(executor, run_lan_beacon(state), asio::detached);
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
  for (;;) {
    auto [error, stream] = co_await acceptor.async_accept(asio::make_strand(executor), kAwait);
    if (error) {
      if (!is_transient_accept_error(error)) co_return;
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kAwait);
      continue;
    }
    boost::system::error_code ignored;
    stream.set_option(tcp::no_delay(true), ignored);
    auto strand = stream.get_executor();
    asio::co_spawn(strand, handle_lan_connection(std::move(stream), state, limits), asio::detached);
  }
}

asio::awaitable<void> handle_lan_connection(tcp::socket stream, std::shared_ptr<CryptoState> state,
                                            LanConnectionLimits limits) {
  auto socket = std::make_shared<LanWebSocket>(std::move(stream));
  // Bounds the opening handshake, and the closing handshake of a connection that is failed;
  // an open connection has no idle timeout.
  socket->set_option(websocket::stream_base::timeout{limits.opening_handshake_timeout,
                                                     websocket::stream_base::none(), false});
  auto [error] = co_await socket->async_accept(kAwait);
  if (error) co_return;
  co_await handle_lan_messages(std::move(socket), std::move(state), limits);
}

asio::awaitable<void> handle_lan_messages(std::shared_ptr<LanWebSocket> socket, std::shared_ptr<CryptoState> state,
                                          LanConnectionLimits limits) {
  // One WebSocket frame per message: phones read whole messages, and large chunks go out
  // without being cut and copied.
  socket->auto_fragment(false);
  // A stranger can neither make the daemon hold large messages nor keep the connection.
  socket->read_message_max(LAN_UNAUTHENTICATED_MESSAGE_MAX);
  auto authenticated = std::make_shared<bool>(false);
  asio::steady_timer authentication_deadline(socket->get_executor(), limits.authentication_timeout);
  authentication_deadline.async_wait([socket, authenticated](boost::system::error_code error) {
    if (error || *authenticated) return;
    boost::system::error_code ignored;
    socket->next_layer().close(ignored);
  });
  auto [sender, receiver] = LanOutboundQueue::create(socket->get_executor(), LAN_OUTBOUND_CAPACITY);
  asio::co_spawn(socket->get_executor(), run_lan_writer(socket, std::move(receiver)), asio::detached);

  LanConnection connection{std::move(sender), state, std::nullopt, {}, unstranded(socket->get_executor())};
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await socket->async_read(buffer, kAwait);
    if (error) break;
    std::string_view message(static_cast<const char*>(buffer.cdata().data()), buffer.size());
    if (socket->got_text()) {
      co_await handle_lan_text(connection, message);
    } else {
      co_await handle_lan_binary(connection, message);
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > kKeptReadCapacity) buffer.shrink_to_fit();
    if (connection.device_id && !*authenticated) {
      *authenticated = true;
      authentication_deadline.cancel();
      socket->read_message_max(LAN_MESSAGE_MAX);
    }
  }
  authentication_deadline.cancel();
  if (connection.device_id) deregister_lan_connection(*state, *connection.device_id, connection.outbound);
  co_await abandon_uploads_of(*state->transfers, connection.upload_owner);
}

}  // namespace calvenmoor
