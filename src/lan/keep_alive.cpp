/*
 * Turns on TCP keep-alive and a user timeout for one accepted socket, through setsockopt on its
 * native descriptor, using the limits from keep_alive.hpp.
 */
#include "lan/keep_alive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace calvenmoor {
namespace {

bool set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

boost::system::error_code enable_keep_alive(boost::asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  // The && chain stops at the first option that fails, so errno below still holds that call's
  // error; options set before it stay set. TCP_USER_TIMEOUT takes milliseconds: 120 s becomes
  // 120000.
  const bool set = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
                   set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(LAN_KEEP_ALIVE_IDLE.count())) &&
                   set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(LAN_KEEP_ALIVE_INTERVAL.count())) &&
                   set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, LAN_KEEP_ALIVE_PROBES) &&
                   set_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
                           static_cast<int>(std::chrono::milliseconds(LAN_USER_TIMEOUT).count()));
  if (set) return {};
  return {errno, boost::system::system_category()};
}

}  // namespace calvenmoor
