#include "webrtc/commands.hpp"

#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "files/command_protocol.hpp"
#include "files/upload_receiver.hpp"
#include "identity/pairing.hpp"
#include "identity/sealing.hpp"
#include "util/print.hpp"
#include "util/utf8.hpp"
#include "webrtc/download_stream.hpp"

namespace calvenmoor {
namespace {

constexpr std::string_view kNoPeerText = "No active WebRTC peer associated";

// The associated device and its pinned key are read afresh for every message.
std::expected<std::string, std::string> associated_peer_id(const CryptoState& state) {
  auto id = state.webrtc_peer_id.copy();
  if (!id) return std::unexpected(std::string(kNoPeerText));
  return std::move(*id);
}

std::expected<PublicKey, std::string> pinned_key_of(const CryptoState& state, const std::string& device_id) {
  auto key = state.peers.read([&](const PeerMap& peers) -> std::optional<PublicKey> {
    auto found = peers.find(device_id);
    if (found == peers.end()) return std::nullopt;
    return found->second;
  });
  if (!key) return std::unexpected(fmt::format("No pinned public key for peer: {}", device_id));
  return *key;
}

// A sealed command: UTF-8 text holding a JSON object with both envelope keys, whatever
// their values.
std::optional<Json> as_sealed_command(std::string_view message) {
  if (!is_valid_utf8(message)) return std::nullopt;
  auto parsed = parse_lenient(message);
  if (!parsed || !parsed->is_object() || !parsed->contains("nonce") || !parsed->contains("ciphertext")) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

boost::asio::awaitable<std::expected<void, std::string>> receive_upload_frame(std::string_view message,
                                                                              CryptoState& state, UploadOwner owner) {
  auto peer_id = associated_peer_id(state);
  if (!peer_id) co_return std::unexpected(peer_id.error());
  if (auto key = pinned_key_of(state, *peer_id); !key) co_return std::unexpected(key.error());
  const auto roots = state.shared_folders.read([](const auto& folders) { return shared_folder_strings(folders); });
  const bool entire_pc = state.share_entire_pc.copy();
  co_return co_await handle_upload_chunk(message, *state.transfers, owner, roots, entire_pc);
}

boost::asio::awaitable<void> answer_read_dir(CryptoState& state, const BoxKey& key, const FileCommand& command) {
  const auto roots = state.shared_folders.copy();
  const bool entire_pc = state.share_entire_pc.copy();
  auto target = read_dir_target(roots, entire_pc, command.path);
  if (target) print_fmt("🔐 [WebRTC Decrypted] READ_DIR: '{}'", *target);
  const Json reply = read_dir_reply(target, shared_folder_strings(roots), entire_pc);
  auto envelope = seal_to_envelope_text(key, to_compact_text(reply));
  if (!envelope) co_return;
  // No data channel, or one whose queue has closed: the reply is dropped.
  if (auto outbound = current_webrtc_outbound(state)) {
    ChannelMessage reply = ChannelMessage::text(std::move(*envelope));
    co_await outbound->send(std::move(reply));
  }
}

boost::asio::awaitable<void> start_download(const std::shared_ptr<CryptoState>& state, const PublicKey& peer_key,
                                            FileCommand command) {
  const auto roots = state->shared_folders.copy();
  const bool entire_pc = state->share_entire_pc.copy();
  auto resolved = resolve_command_path(roots, command.path);
  if (!path_is_allowed(roots, entire_pc, resolved)) co_return;
  print_fmt("🔐 [WebRTC Decrypted] DOWNLOAD_FILE: '{}'", path_text(resolved));
  WebRtcDownload download{std::move(resolved), command.action == CommandAction::ResumeStream,
                          std::move(command.file_id), command.resume_offset, peer_key, state};
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, stream_file_over_webrtc(std::move(download)),
                        boost::asio::detached);
}

boost::asio::awaitable<std::expected<void, std::string>> handle_sealed_command(
    const Json& envelope, const std::shared_ptr<CryptoState>& state) {
  auto peer_id = associated_peer_id(*state);
  if (!peer_id) co_return std::unexpected(peer_id.error());
  const auto& nonce = envelope.at("nonce");
  if (!nonce.is_string()) co_return std::unexpected(std::string("Missing nonce"));
  const auto& ciphertext = envelope.at("ciphertext");
  if (!ciphertext.is_string()) co_return std::unexpected(std::string("Missing ciphertext"));
  auto peer_key = pinned_key_of(*state, *peer_id);
  if (!peer_key) co_return std::unexpected(peer_key.error());
  // Wiped by its destructor on every path out of this function.
  auto key = box_key(state->secret_key, *peer_key);
  if (!key) co_return std::unexpected(key.error());
  auto plaintext = decrypt_message(*key, nonce.get_ref<const std::string&>(), ciphertext.get_ref<const std::string&>());
  if (!plaintext) co_return std::unexpected(std::string("Decryption failed"));
  auto parsed = parse_command_plaintext(*plaintext);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto command = read_file_command(*parsed);
  if (!command) co_return std::expected<void, std::string>{};
  if (command->action == CommandAction::ReadDir) {
    co_await answer_read_dir(*state, *key, *command);
  } else {
    co_await start_download(state, *peer_key, std::move(*command));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<void> handle_webrtc_command(std::string message, std::shared_ptr<CryptoState> state,
                                                   UploadOwner upload_owner) {
  if (reject_non_local_pairing(message)) co_return;
  if (auto envelope = as_sealed_command(message)) {
    auto handled = co_await handle_sealed_command(*envelope, state);
    if (!handled) eprint_fmt("Error handling WebRTC command: {}", handled.error());
    co_return;
  }
  auto received = co_await receive_upload_frame(message, *state, upload_owner);
  if (!received) eprint_fmt("Error handling incoming WebRTC chunk: {}", received.error());
}

}  // namespace calvenmoor
