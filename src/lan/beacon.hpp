#pragma once
// The LAN beacon: a UDP broadcast every few seconds that tells phones on the local network
// where the LAN daemon listens, with this PC's device id and public key. It prints nothing
// and ignores every failure.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "identity/crypto_state.hpp"
#include "platform/network.hpp"

namespace calvenmoor {

inline constexpr std::uint16_t BEACON_PORT = 54321;
inline constexpr std::chrono::seconds BEACON_INTERVAL{3};

// The datagram: the beacon message with the LAN daemon's port and this PC's device id and key.
std::string lan_beacon_text(std::string_view address, const CryptoState& state);

// The address to advertise. Walks `interfaces` in order, passing over IPv6 and adapters whose
// lower-cased name contains "vethernet", "vmware", "virtualbox", "docker" or "tailscale":
// the first private address (10/8, 172.16/12, 192.168/16) wins at once, loopback is
// skipped, and the first other address is the fallback. Without one: `default_address`,
// else "127.0.0.1". An unreadable interface list is `nullopt`.
std::string choose_lan_ipv4(const std::optional<std::vector<InterfaceAddress>>& interfaces,
                            const std::optional<std::string>& default_address);
// The same over this machine's interfaces and default-route address.
std::string choose_lan_ipv4();

// Sends `text` once to 255.255.255.255:`port` from every IPv4 address of `interfaces` but
// loopback (virtual adapters included), each from a broadcast socket of its own; when none
// could be sent, once from 0.0.0.0. Returns how many sockets sent it.
int broadcast_lan_beacon(boost::asio::any_io_executor executor, std::string_view text,
                         const std::vector<InterfaceAddress>& interfaces, std::uint16_t port);

// Every `interval` (from the end of one cycle), chooses the address afresh, reads the
// interface list and broadcasts the beacon. Never returns.
boost::asio::awaitable<void> run_lan_beacon(std::shared_ptr<CryptoState> state, std::uint16_t port = BEACON_PORT,
                                            std::chrono::steady_clock::duration interval = BEACON_INTERVAL);

}  // namespace calvenmoor
