#pragma once
// The data channel that a phone opens on a peer connection, as the rest of the internet link
// sees it, and what happens when one arrives: it gets an outbound queue of its own, a sender
// task drains that queue onto the channel, and a receiver task hands each incoming message, in
// order, to the internet command handler, whose replies and downloads go to that queue only.
// The latest channel is the link's active one and ends the one before it. Its queue becomes the
// one in `webrtc_outbound` (where sync pushes go) only once its peer is known to hold the
// pinned key: it is the first channel opened after the server announced the peer, or one of its
// sealed commands opened with that key.
//
// A channel ends when it closes, when its peer connection ends, when it is replaced, when the
// server reports the peer gone, or when the phone stops taking data: the buffered amount makes
// no progress for DC_STALL_LIMIT while a message waits (a phone that vanished without a word).
// Its end closes its queue (downloads stop, queued messages are freed), ends its receiver task
// (its unfinished uploads go) and closes its peer connection.
//
// Towards the phone, a binary item goes out whole as one binary message; a text item goes out
// as CHUNK_START {"total":n}, n CHUNK_DATA {"payload"} pieces of at most 16000 bytes, and
// CHUNK_END; each message waits while the channel has more than 1 MiB buffered. Incoming
// messages are not reassembled.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "identity/crypto_state.hpp"
#include "util/channel_message.hpp"

namespace calvenmoor {

inline constexpr std::size_t WEBRTC_OUTBOUND_CAPACITY = 100;
inline constexpr std::size_t DC_PIECE_SIZE = 16000;
inline constexpr std::uint64_t DC_BUFFERED_LIMIT = 1'048'576;
inline constexpr std::chrono::milliseconds DC_POLL_INTERVAL{50};
inline constexpr std::chrono::milliseconds DC_STALL_LIMIT{20'000};

enum class DataChannelState { connecting, open, closing, closed };

// One data channel of the WebRTC stack. Thread-safe; sends are queued by the stack.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual std::uint16_t id() const = 0;
  virtual DataChannelState ready_state() const = 0;
  virtual std::uint64_t buffered_amount() const = 0;
  // False when the stack refused the message (for instance, the channel has closed).
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view bytes) = 0;
  // The next incoming message with its kind (text or binary), in arrival order; nothing once
  // the channel has closed. One reader only.
  virtual boost::asio::awaitable<std::optional<ChannelMessage>> receive() = 0;
  // Closed, or its peer connection has ended: nothing more will pass either way.
  virtual bool has_ended() const { return ready_state() == DataChannelState::closed; }
  // Why it has ended: "closed", or "failed" when its peer connection failed.
  virtual std::string why_ended() const { return "closed"; }
  // Ends the channel from this side: a waiting `receive` answers nothing at once, and so do
  // later ones; sends are refused.
  virtual void close() = 0;
  // The same, and stops the channel's peer connection with everything it holds, once the
  // phone has had a moment to learn of the close.
  virtual void close_with_connection() { close(); }
};

struct ChannelSession;

// The internet link's data channels: which one is active, and whether the server has just
// announced the peer. Shared by the signaling side and every channel.
class ChannelRoster {
 public:
  // "peer-connected": the next channel to open is the announced peer's.
  void peer_announced();
  // "peer-disconnected": the active channel ends.
  void end_active();
  // `session` becomes the active channel and the previous one ends. True when it is the
  // first channel since an announcement.
  bool make_active(const std::shared_ptr<ChannelSession>& session);

 private:
  std::mutex mutex_;
  bool announced_ = false;
  std::weak_ptr<ChannelSession> active_;
};

// The CHUNK_START, CHUNK_DATA... and CHUNK_END texts of one text item. A piece whose cut falls
// inside a multi-byte character is not valid text by itself and is sent with an empty payload.
std::vector<std::string> frame_text_item(std::string_view text);

// Drains the queue onto the channel until every sender of the queue is gone or the channel
// ends. An item waits while the channel is still connecting; a channel that is closing or
// closed drops the rest of the item it is sending and the items after it. A channel that stays
// connecting, or whose buffered amount does not go down, for `stall_limit` is closed.
boost::asio::awaitable<void> run_data_channel_sender(std::shared_ptr<DataChannel> channel,
                                                     MessageQueue::Receiver queue,
                                                     std::chrono::milliseconds stall_limit = DC_STALL_LIMIT);

// A new data channel from the phone: prints "New DataChannel {label} {id}", gives it an
// outbound queue of 100 items, makes it the roster's active channel (its queue replaces the
// one in `webrtc_outbound` when it is admitted to pushes, and clears it otherwise), and starts
// its sender, receiver and watch tasks on `executor`.
void on_data_channel(std::shared_ptr<DataChannel> channel, std::shared_ptr<CryptoState> state,
                     std::shared_ptr<ChannelRoster> roster, boost::asio::any_io_executor executor,
                     std::chrono::milliseconds stall_limit = DC_STALL_LIMIT);

}  // namespace calvenmoor
