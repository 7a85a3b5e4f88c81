/*
 * A bounded hand-off between threads built on one mutex and one condition variable, which wakes
 * senders waiting for room, receivers waiting for an event, and both on disconnect. The consumer
 * loop below prints one line per service until receive yields nothing.
 */
#include "discovery/mdns_events.hpp"

#include <fmt/format.h>

#include "util/print.hpp"

namespace calvenmoor {

bool MdnsEventChannel::send(MdnsResolvedService event) {
  std::unique_lock lock(mutex_);
  // Blocks while the queue holds `capacity_` events; a disconnect also ends the wait.
  changed_.wait(lock, [&] { return disconnected_ || events_.size() < capacity_; });
  if (disconnected_) return false;
  events_.push_back(std::move(event));
  changed_.notify_all();
  return true;
}

std::optional<MdnsResolvedService> MdnsEventChannel::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return disconnected_ || !events_.empty(); });
  // Events queued before the disconnect are still handed out; only an empty queue ends the stream.
  if (events_.empty()) return std::nullopt;
  MdnsResolvedService event = std::move(events_.front());
  events_.pop_front();
  changed_.notify_all();
  return event;
}

void MdnsEventChannel::disconnect() {
  std::lock_guard lock(mutex_);
  disconnected_ = true;
  changed_.notify_all();
}

std::string discovered_peer_line(const MdnsResolvedService& service, std::string_view fallback_address) {
  std::string_view address = service.addresses.empty() ? fallback_address : std::string_view(service.addresses.front());
  return fmt::format("🎯 mDNS Discovered local peer at {}:{}", address, service.port);
}

void log_mdns_discoveries(MdnsEventChannel& events, const std::string& fallback_address) {
  while (auto event = events.receive()) print_line(discovered_peer_line(*event, fallback_address));
}

}  // namespace calvenmoor
