#pragma once
// The outgoing side of one LAN connection: a bounded queue of WebSocket messages and the
// writer task that drains it into the socket. Every producer (the message loop, downloads,
// configuration and sync pushes) sends through the queue, so messages never interleave.
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "lan/tcp_stream.hpp"
#include "util/channel_message.hpp"

namespace calvenmoor {

inline constexpr std::size_t LAN_OUTBOUND_CAPACITY = 100;

using LanOutboundQueue = MessageQueue;
// One accepted connection. Its executor is a strand, so the message loop (reading) and the
// writer task may each have one operation outstanding at the same time.
using LanWebSocket = boost::beast::websocket::stream<LanTcpStream>;

// Sends each queued message as one WebSocket frame of its kind (those waiting together in one
// write), until the queue is closed for the consumer, the connection is closing or a write
// fails (which closes the socket); then closes the queue for the producers. It sends no close
// frame; unless a write failed, the socket closes when the last holder of `socket` releases it.
boost::asio::awaitable<void> run_lan_writer(std::shared_ptr<LanWebSocket> socket, LanOutboundQueue::Receiver queue);

}  // namespace calvenmoor
