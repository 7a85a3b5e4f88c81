#pragma once
// Test helper: strangers flooding the LAN daemon with idle connections from many loopback
// addresses, for tests and benchmarks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace calvenmoor::testing {

// Strangers at the loopback addresses 127.0.0.2 and up, each holding `per_source` idle
// connections (half of them with the WebSocket opened) and opening a new one as soon as the
// daemon closes one, until the flood is destroyed.
class StrangerFlood {
 public:
  StrangerFlood(const boost::asio::ip::tcp::endpoint& daemon, int sources, int per_source) : daemon_(daemon) {
    for (int source = 0; source < sources; ++source) {
      for (int i = 0; i < per_source; ++i) connections_.push_back({source, i % 2 == 0, open(source, i % 2 == 0)});
    }
    thread_ = std::thread([this] { keep_up(); });
  }
  ~StrangerFlood() {
    stop_ = true;
    thread_.join();
    for (const auto& connection : connections_) ::close(connection.fd);
  }
  // The descriptors the strangers hold (all of them, apart from an instant at each reconnect).
  std::size_t descriptors() const { return connections_.size(); }
  int reconnects() const { return reconnects_; }

 private:
  struct Connection {
    int source;
    bool websocket;
    int fd;
  };

  int open(int source, bool websocket) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(source));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(daemon_.port());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return fd;  // reported as closed at the next poll, and opened again
    }
    if (websocket) (void)::send(fd, kUpgrade.data(), kUpgrade.size(), MSG_NOSIGNAL);
    return fd;
  }

  void keep_up() {
    std::vector<pollfd> polled(connections_.size());
    char sink[4096];
    while (!stop_) {
      for (std::size_t i = 0; i < connections_.size(); ++i) polled[i] = {connections_[i].fd, POLLIN, 0};
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < polled.size() && !stop_; ++i) {
        if (polled[i].revents == 0) continue;
        const ssize_t got = ::recv(polled[i].fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && errno == EAGAIN)) continue;  // the upgrade's answer
        ::close(polled[i].fd);
        connections_[i].fd = open(connections_[i].source, connections_[i].websocket);
        ++reconnects_;
      }
    }
  }

  static constexpr std::string_view kUpgrade =
      "GET / HTTP/1.1\r\nHost: pc\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

  boost::asio::ip::tcp::endpoint daemon_;
  std::vector<Connection> connections_;  // touched only by the flood's thread once it runs
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

}  // namespace calvenmoor::testing
