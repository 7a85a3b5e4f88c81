/*
 * Builds the CONFIG text from the shared roots and the share-entire-PC flag, and pushes it, sealed
 * separately for each device, to every pinned device that has a live LAN connection.
 */
#include "lan/config_push.hpp"

#include "wire/envelope.hpp"
#include "wire/lan_messages.hpp"

namespace calvenmoor {

std::string config_message_text(const CryptoState& state) {
  auto roots = state.shared_folders.read([](const auto& folders) { return shared_folder_strings(folders); });
  bool entire_pc = state.share_entire_pc.copy();
  return config_text(roots, entire_pc);
}

boost::asio::awaitable<void> push_config_to_peers(std::shared_ptr<CryptoState> state) {
  // Every lock is taken alone and released before anything is sent.
  ConnectedPeers connected = state->connected_peers.copy();
  // With no connection open, the message is not even built.
  if (connected.empty()) co_return;
  const std::string message = config_message_text(*state);
  PeerMap pinned = state->peers.copy();
  // Walks the pinned map, so a device that is connected but no longer pinned gets nothing.
  for (const auto& [device_id, public_key] : pinned) {
    auto connection = connected.find(device_id);
    if (connection == connected.end()) continue;
    auto key = box_key(state->secret_key, public_key);
    if (!key) continue;
    auto envelope = seal_to_envelope_text(*key, message);
    if (!envelope) continue;
    ChannelMessage config = ChannelMessage::text(std::move(*envelope));
    // Waits for room in each queue in turn, so one full queue delays the devices after it.
    co_await connection->second.send(std::move(config));
  }
}

}  // namespace calvenmoor
