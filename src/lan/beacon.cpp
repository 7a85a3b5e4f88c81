/*
 * Announces this PC on the local network by UDP broadcast. run_lan_beacon loops without end: each
 * round it picks the address to announce with choose_lan_ipv4, builds the beacon text from it and
 * the state's device id and public key, broadcasts it from every non-loopback IPv4 interface, then
 * sleeps for the interval. Interfaces and the default route are queried afresh each round, so
 * address changes are picked up on the next broadcast.
 */
#include "lan/beacon.hpp"

#include <array>
#include <cctype>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "identity/keys.hpp"
#include "lan/daemon.hpp"
#include "util/sleep.hpp"
#include "wire/lan_messages.hpp"

namespace calvenmoor {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::array<std::string_view, 5> kVirtualAdapterMarks = {"vethernet", "vmware", "virtualbox", "docker",
                                                                   "tailscale"};

// Matching ignores case and works by substring, so any adapter name containing one of the marks
// counts.
bool is_virtual_adapter(std::string_view adapter) {
  std::string lower(adapter);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto mark : kVirtualAdapterMarks) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

bool is_private(const asio::ip::address_v4::bytes_type& octets) {
  return octets[0] == 10 || (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) ||
         (octets[0] == 192 && octets[1] == 168);
}

bool is_loopback(const asio::ip::address& address) { return address.is_v4() && address.to_v4().to_bytes()[0] == 127; }

// One datagram from a socket bound to `source`; false when the socket could not be set up.
bool send_from(asio::any_io_executor executor, const asio::ip::address_v4& source, std::string_view text,
               std::uint16_t port) {
  boost::system::error_code error;
  udp::socket socket(executor);
  socket.open(udp::v4(), error);
  // Binding to the interface's address with port 0 sends from that address on a port the system
  // picks.
  if (!error) socket.bind({source, 0}, error);
  if (!error) socket.set_option(asio::socket_base::broadcast(true), error);
  if (error) return false;
  socket.send_to(asio::buffer(text), {asio::ip::address_v4::broadcast(), port}, 0, error);
  return true;  // a failed send still counts as sent
}

}  // namespace

std::string lan_beacon_text(std::string_view address, const CryptoState& state) {
  return beacon_text(address, LAN_PORT, state.device_id, encode_key(state.public_key));
}

std::string choose_lan_ipv4(const std::optional<std::vector<InterfaceAddress>>& interfaces,
                            const std::optional<std::string>& default_address) {
  std::optional<std::string> fallback;
  // No interface list counts as an empty one.
  for (const auto& entry : interfaces.value_or(std::vector<InterfaceAddress>{})) {
    if (!entry.address.is_v4() || is_virtual_adapter(entry.adapter)) continue;
    const auto octets = entry.address.to_v4().to_bytes();
    if (is_private(octets)) return entry.address.to_string();
    if (octets[0] == 127) continue;
    // Otherwise the first non-loopback address is kept, ahead of the default route and then
    // loopback.
    if (!fallback) fallback = entry.address.to_string();
  }
  if (fallback) return *fallback;
  return default_address.value_or("127.0.0.1");
}

std::string choose_lan_ipv4() { return choose_lan_ipv4(interface_addresses(), default_route_ipv4()); }

int broadcast_lan_beacon(asio::any_io_executor executor, std::string_view text,
                         const std::vector<InterfaceAddress>& interfaces, std::uint16_t port) {
  int sent = 0;
  for (const auto& entry : interfaces) {
    // Unlike the choice of address, virtual adapters are not skipped here; each non-loopback IPv4
    // interface gets a copy.
    if (!entry.address.is_v4() || is_loopback(entry.address)) continue;
    if (send_from(executor, entry.address.to_v4(), text, port)) ++sent;
  }
  // When no per-interface socket could be set up, one broadcast goes out from the wildcard
  // address, so at least one attempt is made.
  if (sent == 0 && send_from(executor, asio::ip::address_v4::any(), text, port)) ++sent;
  return sent;
}

// The state is held by shared pointer so it stays alive across each suspension of this coroutine.
asio::awaitable<void> run_lan_beacon(std::shared_ptr<CryptoState> state, std::uint16_t port,
                                     std::chrono::steady_clock::duration interval) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const std::string text = lan_beacon_text(choose_lan_ipv4(), *state);
    broadcast_lan_beacon(executor, text, interface_addresses().value_or(std::vector<InterfaceAddress>{}), port);
    co_await sleep_for(interval);
  }
}

}  // namespace calvenmoor
