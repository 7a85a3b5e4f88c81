#pragma once
// The data channel that a phone opens on a peer connection, as the rest of the internet link
// sees it, and what happens when one arrives: its outbound queue becomes the one in
// `webrtc_outbound`, a sender task drains that queue onto the channel, and a receiver task
// hands each incoming message, in order, to the internet command handler.
//
// Towards the phone, a binary item goes out whole as one binary message; a text item goes out
// as CHUNK_START {"total":n}, n CHUNK_DATA {"payload"} pieces of at most 16000 bytes, and
// CHUNK_END; each message waits while the channel has more than 1 MiB buffered. Incoming
// messages are not reassembled.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // The next incoming message, text or binary alike, in arrival order; nothing once the
  // channel has closed. One reader only.
  virtual boost::asio::awaitable<std::optional<std::string>> receive() = 0;
};

// The CHUNK_START, CHUNK_DATA... and CHUNK_END texts of one text item. A piece whose cut falls
// inside a multi-byte character is not valid text by itself and is sent with an empty payload.
std::vector<std::string> frame_text_item(std::string_view text);

// Drains the queue onto the channel until every sender of the queue is gone. An item waits
// while the channel is still connecting; a channel that is closing or closed drops the rest
// of the item it is sending and the items after it.
boost::asio::awaitable<void> run_data_channel_sender(std::shared_ptr<DataChannel> channel,
                                                     MessageQueue::Receiver queue);

// A new data channel from the phone: prints "New DataChannel {label} {id}", gives it an
// outbound queue of 100 items that replaces the previous one in `webrtc_outbound`, and starts
// its sender and receiver tasks on `executor`.
void on_data_channel(std::shared_ptr<DataChannel> channel, std::shared_ptr<CryptoState> state,
                     boost::asio::any_io_executor executor);

}  // namespace calvenmoor
