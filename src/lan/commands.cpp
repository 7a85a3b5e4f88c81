#include "lan/commands.hpp"

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace calvenmoor {
namespace {

std::optional<PublicKey> pinned_key(const CryptoState& state, const std::string& device_id) {
  return state.peers.read([&](const PeerMap& peers) -> std::optional<PublicKey> {
    auto found = peers.find(device_id);
    if (found == peers.end()) return std::nullopt;
    return found->second;
  });
}

}  // namespace

boost::asio::awaitable<void> handle_sealed_command(LanConnection& connection, const EncryptedEnvelope& envelope) {
  if (!connection.device_id) co_return;
  CryptoState& state = *connection.state;
  // A device revoked while connected has no pinned key any more.
  auto device_key = pinned_key(state, *connection.device_id);
  if (!device_key) co_return;
  auto command_key = box_key(state.secret_key, *device_key);
  if (!command_key) co_return;
  auto plaintext = decrypt_message(*command_key, envelope.nonce, envelope.ciphertext);
  if (!plaintext || !is_valid_utf8(*plaintext)) co_return;
  auto command = parse_lenient(*plaintext);
  if (!command || !command->is_object()) co_return;
  auto action = command->find("action");
  if (action == command->end() || !action->is_string()) co_return;
  (void)connection;
}

boost::asio::awaitable<void> handle_lan_binary(LanConnection& connection, std::string_view bytes) {
  if (!connection.device_id) co_return;
  (void)bytes;
}

}  // namespace calvenmoor
