// The LAN beacon on the wire: datagrams caught by a UDP listener inside the test network
// namespace (v0 = 10.77.0.1 with the default route, v1 = 10.77.0.2).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "identity/keys.hpp"
#include "lan/beacon.hpp"
#include "lan/daemon.hpp"
#include "lan_fixture.hpp"
#include "util/json.hpp"
#include "util/spawn.hpp"

namespace calvenmoor::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

struct Datagram {
  std::string source;
  std::string text;
};

// Receives broadcasts on every address of the namespace.
class BeaconListener {
 public:
  explicit BeaconListener(std::uint16_t port = 0) : socket_(io_) {
    socket_.open(udp::v4());
    socket_.set_option(asio::socket_base::reuse_address(true));
    socket_.bind({asio::ip::address_v4::any(), port});
    timeval wait{1, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

  // Datagrams received until `done` holds for them, or 30 seconds have passed.
  std::vector<Datagram> collect_until(const std::function<bool(const std::vector<Datagram>&)>& done) {
    std::vector<Datagram> received;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done(received) && std::chrono::steady_clock::now() < deadline) {
      char buffer[2048];
      udp::endpoint sender;
      boost::system::error_code error;
      std::size_t size = socket_.receive_from(asio::buffer(buffer), sender, 0, error);
      if (!error) received.push_back({sender.address().to_string(), std::string(buffer, size)});
    }
    return received;
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

std::size_t count_from(const std::vector<Datagram>& datagrams, const std::string& source) {
  return std::ranges::count_if(datagrams, [&](const Datagram& d) { return d.source == source; });
}

class LanBeaconTest : public LanDaemonTest {};

TEST_F(LanBeaconTest, EveryCycleSendsTheBeaconFromEachAddress) {
  BeaconListener listener;
  spawn_task(runtime_->executor(),
             run_lan_beacon(state_, listener.port(), std::chrono::milliseconds(100)), "LAN beacon");
  auto received = listener.collect_until([](const std::vector<Datagram>& so_far) {
    return count_from(so_far, "10.77.0.1") >= 2 && count_from(so_far, "10.77.0.2") >= 2;
  });
  EXPECT_GE(count_from(received, "10.77.0.1"), 2u);
  EXPECT_GE(count_from(received, "10.77.0.2"), 2u);
  // Both are private; the first in the system's interface order is advertised.
  const std::string advertised = choose_lan_ipv4();
  EXPECT_TRUE(advertised == "10.77.0.1" || advertised == "10.77.0.2") << advertised;
  ASSERT_FALSE(received.empty());
  for (const auto& datagram : received) {
    auto beacon = parse_strict(datagram.text);
    ASSERT_TRUE(beacon) << datagram.text;
    EXPECT_EQ(*beacon, Json({{"brokerUrl", "ws://" + advertised + ":8765"},
                             {"deviceId", state_->device_id},
                             {"publicKey", encode_key(state_->public_key)},
                             {"type", "MORVANTIK_BEACON"}}));
    EXPECT_EQ(datagram.text, lan_beacon_text(advertised, *state_));
  }
}

TEST_F(LanBeaconTest, SendsFromListedAddressesOrOnceFromTheWildcard) {
  auto make = [](std::string adapter, std::string address) {
    return InterfaceAddress{std::move(adapter), asio::ip::make_address(address)};
  };
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> interfaces;
    int expected_sent;
    std::string expected_source;
  };
  const std::vector<Case> cases = {
      // Virtual-adapter names only matter for the advertised address, not for sending.
      {"virtual adapter name", {make("docker0", "10.77.0.2"), make("lo", "127.0.0.1")}, 1, "10.77.0.2"},
      // Loopback and IPv6 are skipped, an address not on this machine cannot be bound: the
      // wildcard socket sends it, out of the default-route interface.
      {"nothing usable", {make("lo", "127.0.0.1"), make("eth9", "192.0.2.77"), make("eth9", "fe80::1")}, 1,
       "10.77.0.1"},
      {"empty list", {}, 1, "10.77.0.1"},
  };
  for (const auto& c : cases) {
    BeaconListener listener;
    const std::string text = std::string("beacon for ") + c.name;
    EXPECT_EQ(broadcast_lan_beacon(runtime_->executor(), text, c.interfaces, listener.port()), c.expected_sent)
        << c.name;
    auto received = listener.collect_until([&](const std::vector<Datagram>& so_far) {
      return std::ranges::any_of(so_far, [&](const Datagram& d) { return d.text == text; });
    });
    ASSERT_FALSE(received.empty()) << c.name;
    EXPECT_EQ(received.front().text, text) << c.name;
    EXPECT_EQ(received.front().source, c.expected_source) << c.name;
  }
}

TEST_F(LanBeaconTest, BeaconGoesOutWhenTheDaemonCannotBind) {
  BeaconListener listener(BEACON_PORT);
  // endpoint_ is held by the fixture's own listener.
  spawn_task(runtime_->executor(), run_lan_daemon(state_, endpoint_), "LAN daemon");
  const std::string key = encode_key(state_->public_key);
  // Other tests' daemons beacon to the same port; ours carry this state's key.
  auto ours_from_v0 = [&](const Datagram& d) { return d.source == "10.77.0.1" && d.text.find(key) != std::string::npos; };
  auto received = listener.collect_until(
      [&](const std::vector<Datagram>& so_far) { return std::ranges::count_if(so_far, ours_from_v0) >= 2; });
  EXPECT_TRUE(printed("Failed to bind to 127.0.0.1:" + std::to_string(endpoint_.port()) + ": Address already in use"));
  // One datagram per address and cycle: two from one address means the beacon went on.
  EXPECT_GE(std::ranges::count_if(received, ours_from_v0), 2);
}

}  // namespace
}  // namespace calvenmoor::testing
