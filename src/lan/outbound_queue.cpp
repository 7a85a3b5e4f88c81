#include "lan/outbound_queue.hpp"

namespace calvenmoor {

boost::asio::awaitable<void> run_lan_writer(std::shared_ptr<LanWebSocket> socket, LanOutboundQueue::Receiver queue) {
  while (auto message = co_await queue.receive()) {
    if (!socket->is_open()) break;  // a close frame was sent or received
    const bool text = message->kind == ChannelMessage::Kind::text;
    if (co_await socket->next_layer().write_message(text, message->payload)) {
      // A connection that cannot be written to is of no further use: closing it ends the
      // message loop's read too.
      boost::system::error_code ignored;
      socket->next_layer().next_layer().close(ignored);
      break;
    }
  }
  queue.close();
}

}  // namespace calvenmoor
