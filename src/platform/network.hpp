#pragma once
// Network facts read from the system.
#include <optional>
#include <string>

namespace calvenmoor {

// The first IPv4 address (dotted decimal) of an interface that carries a default route,
// from /proc/net/route and the interface list; nothing when there is none.
std::optional<std::string> default_route_ipv4();

}  // namespace calvenmoor
