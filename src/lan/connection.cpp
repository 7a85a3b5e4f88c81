/*
 * Dispatches each incoming text message of a LAN connection and keeps connected_peers in step with
 * the connection's life. Text that is not a JSON object is dropped. PING and HANDSHAKE are served
 * before authentication, and any other message counts as a sealed envelope only once device_id is
 * set.
 */
#include "lan/connection.hpp"

#include "lan/commands.hpp"
#include "lan/handshake.hpp"
#include "util/json.hpp"

namespace calvenmoor {
boost::asio::awaitable<bool> LanConnection::send_text(std::string text) const {
  ChannelMessage message = ChannelMessage::text(std::move(text));
  co_return co_await outbound.send(std::move(message));
}

boost::asio::awaitable<void> handle_lan_text(LanConnection& connection, std::string_view text) {
  auto message = parse_lenient(text);
  if (!message || !message->is_object()) co_return;
  if (has_type(*message, "PING")) {
    co_await connection.send_text(R"({"type":"PONG"})");
  } else if (has_type(*message, "HANDSHAKE")) {
    co_await handle_handshake(connection, *message);
  } else if (connection.device_id) {
    // A message that does not read as an envelope is ignored.
    if (auto envelope = EncryptedEnvelope::from_json(*message)) co_await handle_sealed_command(connection, *envelope);
  }
}

void register_lan_connection(CryptoState& state, const std::string& device_id, const MessageSender& outbound) {
  state.connected_peers.write([&](ConnectedPeers& peers) { peers[device_id] = outbound; });
}

void deregister_lan_connection(CryptoState& state, const std::string& device_id, const MessageSender& outbound) {
  state.connected_peers.write([&](ConnectedPeers& peers) {
    auto entry = peers.find(device_id);
    // When an older connection ends after a newer one for the same device has replaced it, the
    // newer entry stays.
    if (entry != peers.end() && entry->second.same_queue(outbound)) peers.erase(entry);
  });
}

}  // namespace calvenmoor
