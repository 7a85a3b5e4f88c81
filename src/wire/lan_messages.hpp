#pragma once
// The messages of the LAN channel that are not commands: the beacon, PING/PONG, the handshake
// and its answers, and CONFIG. Each text is compact JSON with its keys in alphabetical order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace calvenmoor {

// {"brokerUrl":"ws://{address}:{port}","deviceId","publicKey","type":"MORVANTIK_BEACON"}
std::string beacon_text(std::string_view address, std::uint16_t port, std::string_view device_id,
                        std::string_view public_key);

// What an unsealed message on a LAN connection asks for, by its "type".
enum class LanMessageKind { ping, handshake, other };
LanMessageKind lan_message_kind(const Json& message);

// The answer to a PING.
inline constexpr std::string_view kPongText = R"({"type":"PONG"})";

// A HANDSHAKE's members: "deviceId" and "publicKey" must be strings; "otp" counts as empty
// unless it is one.
struct HandshakeMessage {
  std::string device_id;
  std::string public_key;
  std::string otp;
};
std::optional<HandshakeMessage> parse_handshake(const Json& message);

// The unsealed answer to a refused handshake: {"message":"AUTH_CHALLENGE"|"KEY_MISMATCH","type":"ERROR"}.
enum class HandshakeRefusalReason { pairing_token, key_mismatch };
std::string handshake_refusal_text(HandshakeRefusalReason reason);

// The plaintext of an accepted handshake's first answer.
inline constexpr std::string_view kHandshakeAckText = R"({"status":"SUCCESS","type":"HANDSHAKE_ACK"})";

// {"shareEntirePc":bool,"sharedFolders":[...],"type":"CONFIG"}
std::string config_text(const std::vector<std::string>& shared_folders, bool share_entire_pc);

}  // namespace calvenmoor
