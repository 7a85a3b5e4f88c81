#pragma once
// The LAN handshake: a trusted device with its pinned key, or a new device with the pending
// pairing token, authenticates its connection. Accepted: the session registers itself in
// `connected_peers`, the key is pinned and saved, and sealed HANDSHAKE_ACK and CONFIG answers
// (carrying this PC's "publicKey") are queued. Refused: an unsealed ERROR answer
// ("AUTH_CHALLENGE" or "KEY_MISMATCH") and no change. Malformed, or undecidable because the
// trusted devices cannot be read: no answer at all.
#include <optional>
#include <string>
#include <vector>

#include "identity/crypto_state.hpp"
#include "wire/envelope.hpp"
#include "lan/refusal_lines.hpp"
#include "util/json.hpp"

namespace calvenmoor {

struct AcceptedDevice {
  std::string device_id;
  PublicKey public_key{};  // as presented
  BoxKey box_key;          // for the answers to this handshake
  std::string trust_not_saved;  // why the new device's trust entry was not saved; empty when it was
};

// A refusal: the unsealed ERROR text to answer with, and its security warning to print.
struct HandshakeRefusal {
  std::string answer;
  RefusalKind kind;
  std::string line;
};

// At most one of the two is set; neither when nothing is answered.
struct HandshakeVerdict {
  std::optional<AcceptedDevice> accepted;
  std::optional<HandshakeRefusal> refusal;
};

// Decides a parsed object whose "type" is "HANDSHAKE". A new device uses up the pairing token
// and becomes trusted; a handshake left unanswered because the trusted devices cannot be read
// prints why. A refusal's line is left to the caller, who sums up repeated ones.
HandshakeVerdict check_handshake(CryptoState& state, const Json& message);

// Pins the accepted device's key, saves the state and prints the paired line, which names
// what could not be saved.
void pin_accepted_device(CryptoState& state, const AcceptedDevice& device);

// HANDSHAKE_ACK, then CONFIG, each sealed with the device's box key and this PC's "publicKey";
// a message that cannot be sealed ends the list.
std::vector<std::string> handshake_answers(const CryptoState& state, const BoxKey& key);

}  // namespace calvenmoor
