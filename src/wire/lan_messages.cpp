/*
 * Builds and reads the unsealed LAN messages. Beacon, refusal and CONFIG texts are assembled as
 * Json objects and rendered through to_compact_text. Incoming Json is classified by its "type". A
 * handshake's string members are extracted, and a missing or non-string otp falls back to empty
 * text.
 */
#include "wire/lan_messages.hpp"

#include <fmt/format.h>

namespace calvenmoor {

std::string beacon_text(std::string_view address, std::uint16_t port, std::string_view device_id,
                        std::string_view public_key) {
  Json beacon = {
      {"brokerUrl", fmt::format("ws://{}:{}", address, port)},
      {"deviceId", device_id},
      {"publicKey", public_key},
      {"type", "MORVANTIK_BEACON"},
  };
  return to_compact_text(beacon);
}

LanMessageKind lan_message_kind(const Json& message) {
  if (has_type(message, "PING")) return LanMessageKind::ping;
  if (has_type(message, "HANDSHAKE")) return LanMessageKind::handshake;
  return LanMessageKind::other;
}

std::optional<HandshakeMessage> parse_handshake(const Json& message) {
  const std::string* device_id = string_member(message, "deviceId");
  const std::string* public_key = string_member(message, "publicKey");
  // If either required member is absent or not a string, the whole handshake is refused with
  // nullopt; only otp may be missing.
  if (device_id == nullptr || public_key == nullptr) return std::nullopt;
  const std::string* otp = string_member(message, "otp");
  return HandshakeMessage{*device_id, *public_key, otp ? *otp : std::string()};
}

std::string handshake_refusal_text(HandshakeRefusalReason reason) {
  // Any reason other than key_mismatch (that is, pairing_token) becomes AUTH_CHALLENGE.
  const char* text = reason == HandshakeRefusalReason::key_mismatch ? "KEY_MISMATCH" : "AUTH_CHALLENGE";
  return to_compact_text(Json{{"message", text}, {"type", "ERROR"}});
}

std::string config_text(const std::vector<std::string>& shared_folders, bool share_entire_pc) {
  return to_compact_text(Json{{"shareEntirePc", share_entire_pc}, {"sharedFolders", shared_folders}, {"type", "CONFIG"}});
}

}  // namespace calvenmoor
