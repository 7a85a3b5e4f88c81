/*
 * Checks two parts of the LAN beacon: the JSON text it sends, and the rule that picks which IPv4
 * address to advertise. The text test builds a crypto state from a fixed secret and compares the
 * whole string, so key order, the broker URL form and the encoded public key must all match
 * exactly. The address test runs interface lists and an optional default address through
 * choose_lan_ipv4 from one table, and prints each case's name when it fails.
 */
#include "lan/beacon.hpp"

#include <gtest/gtest.h>

#include "identity/keys.hpp"
#include "support/test_state.hpp"

namespace calvenmoor {
namespace {

using Interfaces = std::vector<InterfaceAddress>;

// Builds one interface entry; make_address throws on text that is not a valid address, so every
// literal in the tables must parse.
InterfaceAddress entry(std::string adapter, std::string address) {
  return {std::move(adapter), boost::asio::ip::make_address(address)};
}

TEST(LanBeacon, TextHasSortedKeysAndTheAdvertisedAddress) {
  SecretKey secret{};
  secret.fill(7);
  auto state = make_test_state({.device_id = "pc-ab12",
                                .session_pin = "123456",
                                .secret_key = secret,
                                .trusted_file = std::filesystem::temp_directory_path() / "unused.json"});
  EXPECT_EQ(lan_beacon_text("192.168.1.20", *state),
            R"({"brokerUrl":"ws://192.168.1.20:8765","deviceId":"pc-ab12","publicKey":")" +
                encode_key(state->public_key) + R"(","type":"MORVANTIK_BEACON"})");
}

TEST(LanBeacon, ChoosesTheAddressToAdvertise) {
  struct Case {
    const char* name;
    std::optional<Interfaces> interfaces;
    std::optional<std::string> default_address;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"virtual adapter before Wi-Fi",
       Interfaces{entry("vEthernet (Default Switch)", "172.20.0.1"), entry("Wi-Fi", "192.168.1.20")}, "10.0.0.9",
       "192.168.1.20"},
      {"every virtual mark, any case",
       Interfaces{entry("VMware Network Adapter VMnet8", "192.168.50.1"), entry("VirtualBox Host-Only", "192.168.56.1"),
                  entry("docker0", "172.17.0.1"), entry("tailscale0", "10.1.2.3"), entry("eth0", "10.0.0.5")},
       std::nullopt, "10.0.0.5"},
      {"first private wins over earlier public", Interfaces{entry("eth0", "203.0.113.5"), entry("eth1", "10.9.9.9")},
       std::nullopt, "10.9.9.9"},
      {"public before link-local", Interfaces{entry("eth0", "203.0.113.5"), entry("eth1", "169.254.10.10")},
       std::nullopt, "203.0.113.5"},
      {"link-local before public", Interfaces{entry("eth0", "169.254.10.10"), entry("eth1", "203.0.113.5")},
       std::nullopt, "169.254.10.10"},
      {"172.32 is not private", Interfaces{entry("eth0", "172.32.0.1"), entry("eth1", "172.31.255.1")}, std::nullopt,
       "172.31.255.1"},
      {"172.15 is not private", Interfaces{entry("eth0", "172.15.0.1")}, "10.0.0.9", "172.15.0.1"},
      {"172.16 is private", Interfaces{entry("eth0", "203.0.113.5"), entry("eth1", "172.16.0.1")}, std::nullopt,
       "172.16.0.1"},
      {"192.169 is not private", Interfaces{entry("eth0", "192.169.0.1"), entry("eth1", "192.168.0.1")}, std::nullopt,
       "192.168.0.1"},
      {"IPv6 is passed over", Interfaces{entry("eth0", "fd00::1"), entry("eth0", "2001:db8::1")}, "10.0.0.9",
       "10.0.0.9"},
      {"only loopback: default address", Interfaces{entry("lo", "127.0.0.1")}, "10.0.0.9", "10.0.0.9"},
      {"only loopback, no default", Interfaces{entry("lo", "127.0.0.1")}, std::nullopt, "127.0.0.1"},
      {"only a virtual adapter", Interfaces{entry("docker0", "172.17.0.1")}, std::nullopt, "127.0.0.1"},
      {"unreadable list", std::nullopt, "10.0.0.9", "10.0.0.9"},
      {"unreadable list, no default", std::nullopt, std::nullopt, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_lan_ipv4(c.interfaces, c.default_address), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace calvenmoor
