#pragma once
// One message for a device's outgoing queue: a text or a binary message (WebSocket on the
// LAN, the data channel on the internet link).
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/bounded_queue.hpp"

namespace calvenmoor {

// Spare buffers of one producer of large messages: a message made from one hands it back
// once it has been sent or dropped, so a stream does not allocate a buffer per message.
class MessageBuffers {
 public:
  explicit MessageBuffers(std::size_t kept) : kept_(kept) {}

  // An empty buffer, with the capacity of one handed back when there is one.
  std::string take();
  // Kept while fewer than `kept` are spare; freed otherwise.
  void give_back(std::string buffer);

 private:
  std::mutex mutex_;
  std::vector<std::string> spare_;
  const std::size_t kept_;
};

struct ChannelMessage {
  enum class Kind { text, binary };
  Kind kind = Kind::text;
  std::string payload;
  std::shared_ptr<MessageBuffers> home;  // where the payload's buffer goes back, if anywhere

  ChannelMessage() = default;
  ChannelMessage(Kind kind, std::string payload, std::shared_ptr<MessageBuffers> home = nullptr)
      : kind(kind), payload(std::move(payload)), home(std::move(home)) {}
  // A copy (one message to several devices) has a buffer of its own.
  ChannelMessage(const ChannelMessage& other) : kind(other.kind), payload(other.payload) {}
  ChannelMessage(ChannelMessage&&) noexcept = default;
  ChannelMessage& operator=(ChannelMessage&& other) noexcept {
    if (this != &other) {
      hand_back();
      kind = other.kind;
      payload = std::move(other.payload);
      home = std::move(other.home);
    }
    return *this;
  }
  ~ChannelMessage() { hand_back(); }

  static ChannelMessage text(std::string payload) { return {Kind::text, std::move(payload)}; }
  static ChannelMessage binary(std::string payload) { return {Kind::binary, std::move(payload)}; }

 private:
  void hand_back() {
    if (home) std::exchange(home, nullptr)->give_back(std::move(payload));
  }
};

using MessageQueue = BoundedQueue<ChannelMessage>;
using MessageSender = MessageQueue::Sender;

}  // namespace calvenmoor
