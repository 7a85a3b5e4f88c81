/*
 * Handles what arrives on an authenticated LAN connection: sealed text commands and binary upload
 * frames. For a sealed command, handle_sealed_command takes the key pinned for the device right
 * now, derives a box key with this PC's secret key, decrypts and parses the command, then either
 * answers READ_DIR on the same connection or spawns a download task. Each step that fails ends the
 * handling silently. handle_lan_binary gives each upload frame to the shared transfer registry
 * under this connection's upload owner, using the shared roots and the share-entire-PC flag read
 * at that moment.
 */
#include "lan/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "files/command_protocol.hpp"
#include "files/upload_receiver.hpp"
#include "lan/download_stream.hpp"
#include "util/utf8.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

// Copies the key out while the peers lock is held, so the lock is released before any decryption
// or sending; nullopt when the device is not pinned.
std::optional<PublicKey> pinned_key(const CryptoState& state, const std::string& device_id) {
  return state.peers.read([&](const PeerMap& peers) -> std::optional<PublicKey> {
    auto found = peers.find(device_id);
    if (found == peers.end()) return std::nullopt;
    return found->second;
  });
}

boost::asio::awaitable<void> answer_read_dir(LanConnection& connection, const BoxKey& key, const FileCommand& command) {
  CryptoState& state = *connection.state;
  auto roots = state.shared_folders.copy();
  const bool entire_pc = state.share_entire_pc.copy();
  auto target = read_dir_target(roots, entire_pc, command.path);
  if (target) {
    print_fmt("🔐 [Decrypted] READ_DIR: '{}' (allowed roots: {}, full PC: {})", *target, roots.size(), entire_pc);
  }
  // The reply is built even when read_dir_target found no allowed target, so a refused path still
  // gets an answer; only a failed seal sends nothing.
  Json reply = read_dir_reply(target, shared_folder_strings(roots), entire_pc);
  if (auto envelope = seal_to_envelope_text(key, to_compact_text(reply))) co_await connection.send_text(std::move(*envelope));
}

void start_download(LanConnection& connection, const BoxKey& key, const PublicKey& device_key,
                    const FileCommand& command) {
  CryptoState& state = *connection.state;
  auto roots = state.shared_folders.copy();
  const bool entire_pc = state.share_entire_pc.copy();
  auto resolved = resolve_command_path(roots, command.path);
  // A path outside the shared roots that the share-entire-PC flag does not cover is dropped
  // without any reply to the device.
  if (!path_is_allowed(roots, entire_pc, resolved)) return;
  print_fmt("🔐 [Decrypted] DOWNLOAD_FILE: '{}' is allowed.", path_text(resolved));
  LanDownload download{std::move(resolved), command.action == CommandAction::ResumeStream, command.file_id,
                       command.resume_offset, device_key, key, connection.outbound, connection.state};
  // Runs detached on task_executor, so the message loop keeps reading while the file streams; the
  // download holds its own queue handle and state pointer.
  boost::asio::co_spawn(connection.task_executor, stream_file_over_lan(std::move(download)), boost::asio::detached);
}

}  // namespace

boost::asio::awaitable<void> handle_sealed_command(LanConnection& connection, const EncryptedEnvelope& envelope) {
  if (!connection.device_id) co_return;
  CryptoState& state = *connection.state;
  // A device revoked while connected has no pinned key any more.
  auto device_key = pinned_key(state, *connection.device_id);
  if (!device_key) co_return;
  // Derived from the key pinned now rather than connection.box_key, so every command uses the
  // current pin.
  auto command_key = box_key(state.secret_key, *device_key);
  if (!command_key) co_return;
  auto plaintext = decrypt_message(*command_key, envelope.nonce, envelope.ciphertext);
  if (!plaintext) co_return;
  auto parsed = parse_command_plaintext(*plaintext);
  if (!parsed) co_return;
  auto command = read_file_command(*parsed);
  if (!command) co_return;
  // Every other action that read_file_command accepts goes to start_download.
  if (command->action == CommandAction::ReadDir) {
    co_await answer_read_dir(connection, *command_key, *command);
  } else {
    start_download(connection, *command_key, *device_key, *command);
  }
}

boost::asio::awaitable<void> handle_lan_binary(LanConnection& connection, std::string_view bytes) {
  if (!connection.device_id) co_return;
  CryptoState& state = *connection.state;
  const auto roots = state.shared_folders.read([](const auto& folders) { return shared_folder_strings(folders); });
  const bool entire_pc = state.share_entire_pc.copy();
  auto result = co_await handle_upload_chunk(bytes, *state.transfers, connection.upload_owner, roots, entire_pc);
  // Only a failed upload chunk prints a line; nothing is sent back to the device from here.
  if (!result) eprint_fmt("Error handling incoming WebSocket chunk: {}", result.error());
}

}  // namespace calvenmoor
