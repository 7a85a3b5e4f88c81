#pragma once
// Network facts read from the system.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace calvenmoor {

// The first IPv4 address (dotted decimal) of an interface that carries a default route,
// from /proc/net/route and the interface list; nothing when there is none.
std::optional<std::string> default_route_ipv4();

// One address of a network interface.
struct InterfaceAddress {
  std::string adapter;  // the interface name, e.g. "eth0"
  boost::asio::ip::address address;
};

// Every IPv4 and IPv6 address of every interface, in the system's order; nothing when the
// list cannot be read.
std::optional<std::vector<InterfaceAddress>> interface_addresses();

}  // namespace calvenmoor
