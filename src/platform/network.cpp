/*
 * default_route_ipv4 parses the routing table text to find interfaces with a default route, then
 * matches them against the interface address list; interface_addresses converts every IPv4 and
 * IPv6 entry of that list into Boost.Asio addresses. Both release the list from getifaddrs before
 * returning.
 */
#include "platform/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace calvenmoor {
namespace {

// Interfaces with a default route, in the order of the routing table.
std::vector<std::string> default_route_interfaces() {
  std::vector<std::string> names;
  std::ifstream routes("/proc/net/route");
  std::string line;
  // The first line names the columns; it is not a route.
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    // Lines with fewer than eight fields are skipped.
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    // Flags are hexadecimal text; RTF_UP marks a route that is in use.
    unsigned long route_flags = std::stoul(flags, nullptr, 16);
    if (destination == "00000000" && mask == "00000000" && (route_flags & RTF_UP) != 0) {
      names.push_back(iface);
    }
  }
  return names;
}

}  // namespace

std::optional<std::string> default_route_ipv4() {
  auto interfaces = default_route_interfaces();
  if (interfaces.empty()) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& wanted : interfaces) {
    // The inner loop stops at the first match and the outer loop then breaks, so an interface
    // earlier in the routing table wins over later ones.
    for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      if (wanted != entry->ifa_name) continue;
      char text[INET_ADDRSTRLEN] = {};
      auto* address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
      if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) found = text;
    }
    if (found) break;
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<std::vector<InterfaceAddress>> interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      // s_addr is in network byte order; ntohl turns it into the host-order integer that
      // address_v4 expects.
      boost::asio::ip::address_v4 address(ntohl(v4->sin_addr.s_addr));
      addresses.push_back({entry->ifa_name, address});
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
      // The scope id keeps a link-local address tied to its interface.
      addresses.push_back({entry->ifa_name, boost::asio::ip::address_v6(bytes, v6->sin6_scope_id)});
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace calvenmoor
