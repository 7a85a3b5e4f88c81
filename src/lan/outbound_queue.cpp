#include "lan/outbound_queue.hpp"

#include <vector>

#include <boost/beast/core/stream_traits.hpp>

namespace calvenmoor {
namespace {

// Enough to fill the socket's send buffer when chunks are waiting.
constexpr std::size_t kBytesPerWrite = 4 * 1024 * 1024;

}  // namespace

boost::asio::awaitable<void> run_lan_writer(std::shared_ptr<LanWebSocket> socket, LanOutboundQueue::Receiver queue) {
  std::vector<ChannelMessage> batch;
  std::vector<LanTcpStream::Message> frames;
  while (auto message = co_await queue.receive()) {
    if (!socket->is_open()) break;  // a close frame was sent or received
    // Messages already waiting go out in the same write, up to a few MB.
    std::size_t bytes = message->payload.size();
    batch.push_back(std::move(*message));
    while (batch.size() < LanTcpStream::kMaxMessagesPerWrite && bytes < kBytesPerWrite) {
      auto next = queue.try_receive();
      if (!next) break;
      bytes += next->payload.size();
      batch.push_back(std::move(*next));
    }
    frames.clear();
    for (const auto& queued : batch) frames.push_back({queued.kind == ChannelMessage::Kind::text, queued.payload});
    if (co_await socket->next_layer().write_messages(frames)) {
      // A connection that cannot be written to is of no further use: closing it ends the
      // message loop's read too.
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(*socket).close(ignored);
      break;
    }
    batch.clear();  // their buffers go back to their producers
  }
  queue.close();
}

}  // namespace calvenmoor
