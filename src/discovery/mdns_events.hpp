#pragma once
// What the multicast DNS browse hands its consumer: resolved services, passed from the
// responder's thread to a thread of the blocking pool through a small blocking queue.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calvenmoor {

// A service that the browse found and resolved: its addresses as text and its port.
struct MdnsResolvedService {
  std::vector<std::string> addresses;
  std::uint16_t port = 0;
};

// A bounded queue between threads. The responder sends, the consumer receives; either side
// may disconnect it.
class MdnsEventChannel {
 public:
  explicit MdnsEventChannel(std::size_t capacity = 64) : capacity_(capacity) {}

  // Waits for room. False once the channel is disconnected; the event is dropped.
  bool send(MdnsResolvedService event);
  // The next event; nothing once the channel is disconnected and drained.
  std::optional<MdnsResolvedService> receive();
  void disconnect();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<MdnsResolvedService> events_;
  std::size_t capacity_;
  bool disconnected_ = false;
};

// "🎯 mDNS Discovered local peer at {address}:{port}" with the service's first address, or
// `fallback_address` when it lists none.
std::string discovered_peer_line(const MdnsResolvedService& service, std::string_view fallback_address);

// The browse consumer: prints the line above for every resolved service until the channel
// is disconnected. Blocks its thread for as long.
void log_mdns_discoveries(MdnsEventChannel& events, const std::string& fallback_address);

}  // namespace calvenmoor
