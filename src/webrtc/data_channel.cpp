#include "webrtc/data_channel.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/json.hpp"
#include "util/print.hpp"
#include "util/spawn.hpp"
#include "util/utf8.hpp"
#include "webrtc/commands.hpp"

namespace calvenmoor {
namespace {

boost::asio::awaitable<void> pause_one_poll() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, DC_POLL_INTERVAL);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

bool has_ended(DataChannelState state) {
  return state == DataChannelState::closing || state == DataChannelState::closed;
}

// Waits while the channel is connecting; false once it will never be open.
boost::asio::awaitable<bool> wait_until_open(const DataChannel& channel) {
  for (;;) {
    const auto state = channel.ready_state();
    if (state == DataChannelState::open) co_return true;
    if (has_ended(state)) co_return false;
    co_await pause_one_poll();
  }
}

// Waits while more than DC_BUFFERED_LIMIT bytes are buffered; false once the channel has ended,
// since its buffer will then never drain.
boost::asio::awaitable<bool> wait_for_room(const DataChannel& channel) {
  while (channel.buffered_amount() > DC_BUFFERED_LIMIT) {
    if (has_ended(channel.ready_state())) co_return false;
    co_await pause_one_poll();
  }
  co_return true;
}

// Hands every incoming message to the command handler, each to its end before the next.
// The uploads the channel started and left unfinished end with it.
boost::asio::awaitable<void> run_data_channel_receiver(std::shared_ptr<DataChannel> channel,
                                                       std::shared_ptr<CryptoState> state) {
  const UploadOwner uploads = new_upload_owner();
  while (auto message = co_await channel->receive()) {
    co_await handle_webrtc_command(std::move(*message), state, uploads);
  }
  co_await abandon_uploads_of(*state->transfers, uploads);
}

}  // namespace

std::vector<std::string> frame_text_item(std::string_view text) {
  const std::size_t pieces = (text.size() + DC_PIECE_SIZE - 1) / DC_PIECE_SIZE;
  std::vector<std::string> out;
  out.reserve(pieces + 2);
  out.push_back(to_compact_text(Json{{"total", pieces}, {"type", "CHUNK_START"}}));
  for (std::size_t offset = 0; offset < text.size(); offset += DC_PIECE_SIZE) {
    const std::string_view piece = text.substr(offset, DC_PIECE_SIZE);
    const std::string payload = is_valid_utf8(piece) ? std::string(piece) : std::string();
    out.push_back(to_compact_text(Json{{"payload", payload}, {"type", "CHUNK_DATA"}}));
  }
  out.push_back(to_compact_text(Json{{"type", "CHUNK_END"}}));
  return out;
}

boost::asio::awaitable<void> run_data_channel_sender(std::shared_ptr<DataChannel> channel,
                                                     MessageQueue::Receiver queue) {
  while (auto item = co_await queue.receive()) {
    if (!co_await wait_until_open(*channel)) continue;
    // A refused send is ignored; the item goes on with its next message.
    if (item->kind == ChannelMessage::Kind::binary) {
      if (co_await wait_for_room(*channel)) channel->send_binary(item->payload);
      continue;
    }
    for (const auto& message : frame_text_item(item->payload)) {
      if (!co_await wait_for_room(*channel)) break;
      channel->send_text(message);
    }
  }
  queue.close();
}

void on_data_channel(std::shared_ptr<DataChannel> channel, std::shared_ptr<CryptoState> state,
                     boost::asio::any_io_executor executor) {
  print_fmt("New DataChannel {} {}", channel->label(), channel->id());
  auto [sender, receiver] = MessageQueue::create(executor, WEBRTC_OUTBOUND_CAPACITY);
  spawn_task(executor, run_data_channel_receiver(channel, state), "data channel receiver");
  // The previous channel's sender task ends once no producer holds a copy of its sender.
  state->webrtc_outbound->set(std::move(sender));
  spawn_task(executor, run_data_channel_sender(std::move(channel), std::move(receiver)), "data channel sender");
}

}  // namespace calvenmoor
