#pragma once
// The multicast DNS responder and browser: the system's avahi-daemon, reached over the
// system D-Bus by the Avahi client library, which runs its own event thread. Error texts
// are Avahi's own (for example "Daemon not running").
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/mdns_events.hpp"

namespace calvenmoor {

// One service to register: the type and domain apart ("_calvenmoor._tcp" and "local"), the
// instance name, the host name its address record carries, an IPv4 address, the port and
// the TXT properties.
struct MdnsServiceRecord {
  std::string type;
  std::string domain;
  std::string instance;
  std::string host;
  std::string address;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> properties;
};

// Builds a record from a full service type ("_calvenmoor._tcp.local."), refusing what the
// responder would not publish: a bad type, instance name, host name or IPv4 address.
std::expected<MdnsServiceRecord, std::string> make_mdns_service_record(
    std::string_view service_type, std::string instance, std::string host, std::string address, std::uint16_t port,
    std::vector<std::pair<std::string, std::string>> properties);

// Publishes one service and browses one type through the daemon for as long as it lives,
// also across the daemon's restarts: a client that loses its daemon (or the system bus) is
// freed with its entry group and browser, a new one waits for the daemon, and everything is
// published and browsed again once the daemon runs. Its lines:
//   "Failed to create mdns daemon: {}" when no daemon is there at start (it goes on waiting);
//   "✅ mDNS Service registered: {}" / "❌ mDNS Registration failed: {}" each time it publishes;
//   "🔍 Browsing for mDNS services of type {}" / "❌ mDNS Browse failed: {}" each time it browses;
//   "❌ mDNS daemon went away: {}; waiting for it to come back" when the daemon is lost.
class MdnsResponder {
 public:
  // Starts with the daemon if one runs now, printing the first lines before it returns.
  // Fails only when the client library cannot run at all.
  static std::expected<std::shared_ptr<MdnsResponder>, std::string> start(MdnsServiceRecord record,
                                                                          std::string_view browse_type);
  // Withdraws the registration and ends the browse (its channel is disconnected).
  ~MdnsResponder();

  // What the browse resolves, across reconnections, until the responder is destroyed.
  std::shared_ptr<MdnsEventChannel> events() const;

  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  struct Avahi;  // the client library's objects

 private:
  MdnsResponder();
  std::unique_ptr<Avahi> avahi_;
};

}  // namespace calvenmoor
