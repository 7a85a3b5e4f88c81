#include "lan/outbound_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace calvenmoor {

boost::asio::awaitable<void> run_lan_writer(std::shared_ptr<LanWebSocket> socket, LanOutboundQueue::Receiver queue) {
  while (auto message = co_await queue.receive()) {
    socket->text(message->kind == ChannelMessage::Kind::text);
    auto [error, written] = co_await socket->async_write(boost::asio::buffer(message->payload),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) break;
  }
  queue.close();
}

}  // namespace calvenmoor
