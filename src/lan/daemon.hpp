#pragma once
// The LAN daemon: a plain WebSocket listener for phones on the local network, one task per
// connection, each with its own outgoing queue and writer task.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "identity/crypto_state.hpp"
#include "identity/pairing.hpp"
#include "lan/outbound_queue.hpp"
#include "lan/pending_connections.hpp"
#include "lan/session.hpp"

namespace calvenmoor {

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

// Accepts streams one after another, each served by a task of its own. The connections that
// have not authenticated are bounded (`unauthenticated_total`, `unauthenticated_per_source`,
// as lan/pending_connections decides): a stream that finds no place is closed unread. Running
// out of file descriptors or memory pauses accepting briefly; any other failure ends the loop.
boost::asio::awaitable<void> accept_lan_connections(boost::asio::ip::tcp::acceptor acceptor,
                                                    std::shared_ptr<CryptoState> state,
                                                    LanConnectionLimits limits = {});

// One accepted stream: the WebSocket opening handshake (any path, within
// `opening_handshake_timeout`), then the message loop. A failed handshake drops the stream
// silently. `pending` is its place among the unauthenticated connections, if it has one.
boost::asio::awaitable<void> handle_lan_connection(boost::asio::ip::tcp::socket stream,
                                                   std::shared_ptr<CryptoState> state,
                                                   LanConnectionLimits limits = {});
boost::asio::awaitable<void> handle_lan_connection(std::shared_ptr<LanWebSocket> socket,
                                                   std::shared_ptr<CryptoState> state, LanConnectionLimits limits,
                                                   std::optional<PendingConnections::Place> pending);

// The message loop of an opened WebSocket: a LanSession's run (lan/session.hpp).
boost::asio::awaitable<void> handle_lan_messages(std::shared_ptr<LanWebSocket> socket,
                                                 std::shared_ptr<CryptoState> state,
                                                 LanConnectionLimits limits = {},
                                                 std::optional<PendingConnections::Place> pending = std::nullopt);

}  // namespace calvenmoor
