#pragma once
// One message for a device's outgoing queue: a text or a binary message (WebSocket on the
// LAN, the data channel on the internet link).
#include <string>

#include "util/bounded_queue.hpp"

namespace calvenmoor {

struct ChannelMessage {
  enum class Kind { text, binary };
  Kind kind = Kind::text;
  std::string payload;

  static ChannelMessage text(std::string payload) { return {Kind::text, std::move(payload)}; }
  static ChannelMessage binary(std::string payload) { return {Kind::binary, std::move(payload)}; }
};

using MessageQueue = BoundedQueue<ChannelMessage>;
using MessageSender = MessageQueue::Sender;

}  // namespace calvenmoor
