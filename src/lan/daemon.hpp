#pragma once
// The LAN daemon: a plain WebSocket listener for phones on the local network, one task per
// connection, each with its own outgoing queue and writer task.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "identity/crypto_state.hpp"
#include "identity/pairing.hpp"
#include "lan/outbound_queue.hpp"

namespace calvenmoor {

// Largest message a connection reads before its HANDSHAKE is accepted (a HANDSHAKE or a PING
// is a few hundred bytes), and after: Beast's own limit, which upload frames fit. A larger
// message fails the connection.
inline constexpr std::size_t LAN_UNAUTHENTICATED_MESSAGE_MAX = 64 * 1024;
inline constexpr std::size_t LAN_MESSAGE_MAX = 16 * 1024 * 1024;

// How long a connection may take before it is of use: a client that has not finished the
// WebSocket opening handshake, or has not authenticated since, is closed. A phone does both
// at once; an authenticated connection has no timeout, since it stays open for pushes.
struct LanConnectionLimits {
  std::chrono::milliseconds opening_handshake_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds authentication_timeout{std::chrono::seconds(60)};
};

// 0.0.0.0:8765, every IPv4 interface.
boost::asio::ip::tcp::endpoint default_lan_endpoint();

// Prints its start, binds `endpoint` ("Failed to bind to {}: {}" ends it), prints that it
// listens, then accepts connections for the rest of the run.
boost::asio::awaitable<void> run_lan_daemon(std::shared_ptr<CryptoState> state,
                                            boost::asio::ip::tcp::endpoint endpoint = default_lan_endpoint(),
                                            LanConnectionLimits limits = {});

// The listener alone; the error is the system's text.
std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_lan_listener(boost::asio::any_io_executor executor,
                                                                             const boost::asio::ip::tcp::endpoint& endpoint);

// Accepts streams one after another, each served by a task of its own. Running out of file
// descriptors or memory pauses accepting briefly; any other failure ends the loop.
boost::asio::awaitable<void> accept_lan_connections(boost::asio::ip::tcp::acceptor acceptor,
                                                    std::shared_ptr<CryptoState> state,
                                                    LanConnectionLimits limits = {});

// One accepted stream: the WebSocket opening handshake (any path, within
// `opening_handshake_timeout`), then the message loop. A failed handshake drops the stream
// silently.
boost::asio::awaitable<void> handle_lan_connection(boost::asio::ip::tcp::socket stream,
                                                   std::shared_ptr<CryptoState> state,
                                                   LanConnectionLimits limits = {});

// Reads messages in order until the stream ends or a read fails, then removes the
// connection from `connected_peers` if it is still the registered one. Until a HANDSHAKE is
// accepted, messages are capped at LAN_UNAUTHENTICATED_MESSAGE_MAX and the connection is
// closed once `authentication_timeout` has passed.
boost::asio::awaitable<void> handle_lan_messages(std::shared_ptr<LanWebSocket> socket,
                                                 std::shared_ptr<CryptoState> state,
                                                 LanConnectionLimits limits = {});

}  // namespace calvenmoor
