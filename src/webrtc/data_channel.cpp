#include "webrtc/data_channel.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "util/print.hpp"
#include "util/sleep.hpp"
#include "util/spawn.hpp"
#include "util/utf8.hpp"
#include "webrtc/commands.hpp"
#include "wire/internet_messages.hpp"

namespace calvenmoor {
namespace {

bool has_ended(DataChannelState state) {
  return state == DataChannelState::closing || state == DataChannelState::closed;
}

// Whether a channel may take the next message, and why not.
enum class Readiness { ready, ended, silent };

std::string silence_text(std::chrono::milliseconds stall_limit) {
  return fmt::format("silent for {} s", static_cast<double>(stall_limit.count()) / 1000.0);
}

// Waits while the channel is connecting: silent once it has been connecting for `stall_limit`.
boost::asio::awaitable<Readiness> wait_until_open(DataChannel& channel, std::chrono::milliseconds stall_limit) {
  const auto give_up = std::chrono::steady_clock::now() + stall_limit;
  for (;;) {
    const auto state = channel.ready_state();
    if (state == DataChannelState::open) co_return Readiness::ready;
    if (has_ended(state)) co_return Readiness::ended;
    if (std::chrono::steady_clock::now() >= give_up) co_return Readiness::silent;
    co_await sleep_for(DC_POLL_INTERVAL);
  }
}

// Waits while more than DC_BUFFERED_LIMIT bytes are buffered. Every fall of the buffered
// amount is progress: only a buffer that does not go down at all for `stall_limit` belongs to
// a phone that has gone without a word (silent); a slow phone is kept.
boost::asio::awaitable<Readiness> wait_for_room(DataChannel& channel, std::chrono::milliseconds stall_limit) {
  std::uint64_t previous = channel.buffered_amount();
  auto give_up = std::chrono::steady_clock::now() + stall_limit;
  while (previous > DC_BUFFERED_LIMIT) {
    if (has_ended(channel.ready_state())) co_return Readiness::ended;
    if (std::chrono::steady_clock::now() >= give_up) co_return Readiness::silent;
    co_await sleep_for(DC_POLL_INTERVAL);
    const std::uint64_t now = channel.buffered_amount();
    if (now < previous) give_up = std::chrono::steady_clock::now() + stall_limit;
    previous = now;
  }
  co_return Readiness::ready;
}

// `on_channel_end(why)` runs each time an item meets a channel that has ended; a silent
// channel is closed with its connection right after it.
template <typename OnChannelEnd>
boost::asio::awaitable<void> drain_onto(DataChannel& channel, MessageQueue::Receiver& queue,
                                        std::chrono::milliseconds stall_limit, OnChannelEnd on_channel_end_with) {
  auto why = [&](Readiness readiness) {
    return readiness == Readiness::silent ? silence_text(stall_limit) : channel.why_ended();
  };
  auto on_channel_end = [&](Readiness readiness) {
    on_channel_end_with(why(readiness));
    if (readiness == Readiness::silent) channel.close_with_connection();
  };
  while (auto item = co_await queue.receive()) {
    if (auto open = co_await wait_until_open(channel, stall_limit); open != Readiness::ready) {
      on_channel_end(open);
      continue;
    }
    // A refused send is ignored; the item goes on with its next message.
    if (item->kind == ChannelMessage::Kind::binary) {
      if (auto room = co_await wait_for_room(channel, stall_limit); room == Readiness::ready) {
        channel.send_binary(item->payload);
      } else {
        on_channel_end(room);
      }
      continue;
    }
    for (const auto& message : frame_text_item(item->payload)) {
      if (auto room = co_await wait_for_room(channel, stall_limit); room != Readiness::ready) {
        on_channel_end(room);
        break;
      }
      channel.send_text(message);
    }
  }
  queue.close();
}

constexpr std::chrono::milliseconds kWatchInterval{250};

}  // namespace

// One data channel with its outbound queue, shared by its tasks and the roster.
struct ChannelSession {
  ChannelSession(std::shared_ptr<DataChannel> channel, MessageQueue::Receiver outbound)
      : channel(std::move(channel)), outbound(std::move(outbound)) {}

  // Closes the queue (its producers fail from now on, what it holds is freed) and the channel,
  // with its peer connection unless another channel may still use it. The first end prints
  // why the channel was let go.
  void end(std::string_view why, bool with_connection = true) {
    if (ended.exchange(true)) return;
    print_fmt("DataChannel {} {} let go: {}", channel->label(), channel->id(), why);
    outbound.close();
    if (with_connection) {
      channel->close_with_connection();
    } else {
      channel->close();
    }
  }

  const std::shared_ptr<DataChannel> channel;
  MessageQueue::Receiver outbound;  // drained by the sender task; closed by `end`
  std::atomic<bool> ended{false};
  DeviceLinks::Registration revocation;  // ends the session when its peer's device is revoked
};

namespace {

// Hands every incoming message to the command handler, each to its end before the next.
// The uploads the channel started and left unfinished end with it, and so does the channel.
boost::asio::awaitable<void> run_data_channel_receiver(std::shared_ptr<ChannelSession> session,
                                                       std::shared_ptr<CryptoState> state, WebRtcChannelLink link) {
  while (auto message = co_await session->channel->receive()) {
    co_await handle_webrtc_command(std::move(*message), state, link);
  }
  session->end(session->channel->why_ended());
  link.lanes->close();
  co_await abandon_uploads_of(*state->transfers, link.uploads);
}

boost::asio::awaitable<void> run_session_sender(std::shared_ptr<ChannelSession> session,
                                                std::chrono::milliseconds stall_limit) {
  // A channel that has ended ends its session at once: the producers of its queue stop.
  co_await drain_onto(*session->channel, session->outbound, stall_limit,
                      [&session](std::string_view why) { session->end(why); });
}

// Ends the session once its channel or peer connection has ended by itself, whichever task
// is waiting then: GStreamer reports a closed channel only once nothing is buffered on it.
boost::asio::awaitable<void> watch_session(std::shared_ptr<ChannelSession> session) {
  while (!session->ended.load()) {
    if (session->channel->has_ended()) {
      session->end(session->channel->why_ended());
      break;
    }
    co_await sleep_for(kWatchInterval);
  }
}

}  // namespace

std::vector<std::string> frame_text_item(std::string_view text) {
  const std::size_t pieces = (text.size() + DC_PIECE_SIZE - 1) / DC_PIECE_SIZE;
  std::vector<std::string> out;
  out.reserve(pieces + 2);
  out.push_back(chunk_start_text(pieces));
  for (std::size_t offset = 0; offset < text.size(); offset += DC_PIECE_SIZE) {
    const std::string_view piece = text.substr(offset, DC_PIECE_SIZE);
    out.push_back(chunk_data_text(is_valid_utf8(piece) ? std::string(piece) : std::string()));
  }
  out.emplace_back(kChunkEndText);
  return out;
}

boost::asio::awaitable<void> run_data_channel_sender(std::shared_ptr<DataChannel> channel,
                                                     MessageQueue::Receiver queue,
                                                     std::chrono::milliseconds stall_limit) {
  co_await drain_onto(*channel, queue, stall_limit, [](std::string_view) {});
}

void ChannelRoster::peer_announced() {
  std::lock_guard lock(mutex_);
  announced_ = true;
}

void ChannelRoster::end_active() {
  std::shared_ptr<ChannelSession> previous;
  {
    std::lock_guard lock(mutex_);
    announced_ = false;
    previous = std::exchange(active_, {}).lock();
  }
  if (previous) previous->end("peer-disconnected");
}

bool ChannelRoster::make_active(const std::shared_ptr<ChannelSession>& session) {
  std::shared_ptr<ChannelSession> previous;
  bool admitted = false;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(active_, session).lock();
    admitted = std::exchange(announced_, false);
  }
  // A new offer closes the previous channel's connection itself (the phone is told first); a
  // second channel of the same connection leaves it open.
  if (previous) previous->end("replaced", false);
  return admitted;
}

void on_data_channel(std::shared_ptr<DataChannel> channel, std::shared_ptr<CryptoState> state,
                     std::shared_ptr<ChannelRoster> roster, boost::asio::any_io_executor executor,
                     std::chrono::milliseconds stall_limit) {
  print_fmt("New DataChannel {} {}", channel->label(), channel->id());
  auto [sender, receiver] = MessageQueue::create(executor, WEBRTC_OUTBOUND_CAPACITY);
  auto session = std::make_shared<ChannelSession>(std::move(channel), std::move(receiver));
  // Pushes go to this channel once its peer has shown the pinned key; never to one before it.
  auto admit = [weak = std::weak_ptr<ChannelSession>(session),
                outbound = std::weak_ptr<WebRtcOutbound>(state->webrtc_outbound), sender]() {
    auto live = weak.lock();
    auto slot = outbound.lock();
    if (!live || live->ended.load() || !slot) return;
    slot->write([&](std::optional<MessageSender>& current) {
      if (!current || !current->same_queue(sender)) current = sender;
    });
  };
  WebRtcChannelLink link{sender, new_upload_owner(), admit};
  link.lanes = channel_upload_lanes(executor, state->transfers, link.uploads);
  if (roster->make_active(session)) {
    link.holds_key->store(true);
    admit();
  } else {
    state->webrtc_outbound->set(std::nullopt);
  }
  // The channel speaks for the peer that signaling names at the time of the Revoke.
  session->revocation = state->device_links.add(
      [weak = std::weak_ptr<ChannelSession>(session), weak_state = std::weak_ptr<CryptoState>(state),
       executor](const std::string& revoked) {
        auto current = weak_state.lock();
        if (!current || current->webrtc_peer_id.copy() != revoked) return;
        boost::asio::post(executor, [weak] {
          if (auto live = weak.lock()) live->end("revoked");
        });
      });
  // On a strand, as a LAN connection's loop: its wait for the upload lanes races a doorbell
  // against a timer, and those must not complete on two threads at once.
  spawn_task(boost::asio::make_strand(executor), run_data_channel_receiver(session, state, std::move(link)),
             "data channel receiver");
  spawn_task(executor, run_session_sender(session, stall_limit), "data channel sender");
  spawn_task(executor, watch_session(std::move(session)), "data channel watch");
}

}  // namespace calvenmoor
