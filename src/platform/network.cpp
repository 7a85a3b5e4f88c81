#include "platform/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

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
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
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

}  // namespace calvenmoor
