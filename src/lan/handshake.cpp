#include "lan/handshake.hpp"

#include "identity/config.hpp"
#include "identity/keys.hpp"
#include "identity/trusted_devices.hpp"
#include "lan/config_push.hpp"
#include "util/clock.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

std::string refusal_text(const char* reason) {
  return to_compact_text(Json{{"message", reason}, {"type", "ERROR"}});
}

enum class Verdict { accept, refuse_token, key_mismatch };

Verdict check_device(CryptoState& state, const std::string& device_id, const PublicKey& presented,
                     const std::string& otp) {
  if (is_trusted_device(state.trusted_store, device_id)) {
    auto pinned = state.peers.read([&](const PeerMap& peers) -> std::optional<PublicKey> {
      auto found = peers.find(device_id);
      if (found == peers.end()) return std::nullopt;
      return found->second;
    });
    // A trusted device without a pinned key pairs again like a new one.
    if (pinned) return *pinned == presented ? Verdict::accept : Verdict::key_mismatch;
  }
  if (!accept_pairing_token(state.pairing_token, otp, monotonic_now())) return Verdict::refuse_token;
  add_trusted_device(state.trusted_store, device_id);
  return Verdict::accept;
}

}  // namespace

boost::asio::awaitable<void> handle_handshake(LanConnection& connection, const Json& message) {
  CryptoState& state = *connection.state;
  const std::string* device_id = string_member(message, "deviceId");
  const std::string* key_text = string_member(message, "publicKey");
  if (device_id == nullptr || key_text == nullptr) co_return;
  const std::string* otp_member = string_member(message, "otp");
  const std::string otp = otp_member ? *otp_member : std::string();
  auto presented = decode_key(*key_text);
  if (!presented) co_return;
  // A key of low order gives a shared secret anyone can compute: such a handshake is
  // treated like one with a malformed key, before any token is used up.
  auto key = box_key(state.secret_key, *presented);
  if (!key) co_return;

  switch (check_device(state, *device_id, *presented, otp)) {
    case Verdict::key_mismatch:
      eprint_fmt("🔒 Security warning: public key mismatch for paired peer: {}", *device_id);
      co_await connection.send_text(refusal_text("KEY_MISMATCH"));
      co_return;
    case Verdict::refuse_token:
      print_fmt("🔒 Security warning: invalid or expired pairing token for: {}", *device_id);
      co_await connection.send_text(refusal_text("AUTH_CHALLENGE"));
      co_return;
    case Verdict::accept:
      break;
  }

  connection.device_id = *device_id;
  register_lan_connection(state, *device_id, connection.outbound);
  state.peers.write([&](PeerMap& peers) { peers[*device_id] = *presented; });
  persist_state(state);
  print_fmt("🔑 Multi-device handshake: [{}] paired", *device_id);
  connection.box_key = *key;

  const std::string our_key = encode_key(state.public_key);
  auto ack = seal_to_envelope_text(connection.box_key, R"({"status":"SUCCESS","type":"HANDSHAKE_ACK"})", our_key);
  if (!ack) co_return;
  co_await connection.send_text(std::move(*ack));
  auto config = seal_to_envelope_text(connection.box_key, config_message_text(state), our_key);
  if (config) co_await connection.send_text(std::move(*config));
}

}  // namespace calvenmoor
