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

class MdnsResponder {
 public:
  // Connects to the daemon; fails when there is no system bus or no daemon on it.
  static std::expected<std::shared_ptr<MdnsResponder>, std::string> create();
  // Withdraws the registration and ends the browse (its channel is disconnected).
  ~MdnsResponder();

  // Publishes the service and its host's address record. A collision or failure that the
  // daemon reports later is printed as "❌ mDNS Registration failed: {}".
  std::expected<void, std::string> register_service(const MdnsServiceRecord& record);

  // Browses a full service type over IPv4 and resolves each service found to an IPv4
  // address. The channel is disconnected when the browse ends: the daemon went away, or
  // the responder was destroyed.
  std::expected<std::shared_ptr<MdnsEventChannel>, std::string> browse(std::string_view service_type);

  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  struct Avahi;  // the client library's objects

 private:
  MdnsResponder();
  std::unique_ptr<Avahi> avahi_;
};

}  // namespace calvenmoor
