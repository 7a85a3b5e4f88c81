#pragma once
// TCP keep-alive for a phone's LAN connection. An authenticated connection has no idle time
// limit (phones stay connected for pushes), so a phone that vanished without closing (out of
// Wi-Fi range, switched off) is found by the kernel instead: an idle connection sends probes
// after LAN_KEEP_ALIVE_IDLE and gives up after LAN_KEEP_ALIVE_PROBES unanswered ones; data
// that waits unacknowledged (or behind a window the phone never opens) for LAN_USER_TIMEOUT
// ends it too. The connection's read then fails, and the connection ends with its streams
// and uploads as on any other error.
#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace calvenmoor {

inline constexpr std::chrono::seconds LAN_KEEP_ALIVE_IDLE{30};
inline constexpr std::chrono::seconds LAN_KEEP_ALIVE_INTERVAL{10};
inline constexpr int LAN_KEEP_ALIVE_PROBES = 6;
inline constexpr std::chrono::seconds LAN_USER_TIMEOUT{120};

// Sets the options on `socket`; the first failure is returned (the connection works without).
boost::system::error_code enable_keep_alive(boost::asio::ip::tcp::socket& socket);

}  // namespace calvenmoor
