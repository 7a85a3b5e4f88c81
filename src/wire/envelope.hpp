#pragma once
// The sealed envelope's text: {"ciphertext":"...","nonce":"..."} and, from this PC after an
// accepted LAN handshake, "publicKey" (this PC's key); compact, keys in alphabetical order,
// both values base64 as sealing leaves them.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/sealing.hpp"
#include "util/json.hpp"

namespace calvenmoor {

// The members of a sealed message as it arrives.
struct EncryptedEnvelope {
  std::string ciphertext;
  std::string nonce;
  std::optional<std::string> public_key;

  // The envelope members of a parsed message, when both are strings.
  static std::optional<EncryptedEnvelope> from_json(const Json& message);
};

// Whether a parsed message is an object that has both envelope keys, whatever their values.
bool has_envelope_keys(const Json& message);

// The one writer of envelope text, into `out` (cleared first). `sealed` is the tag and
// ciphertext that seal_in_place left; both values are base64-encoded straight into `out`, so a
// large chunk is not copied again.
void write_envelope_text(std::span<const char> sealed, const Nonce& nonce, const std::optional<std::string>& public_key,
                         std::string& out);

// The envelope text (as write_envelope_text writes it, without "publicKey") of the text that
// `blocks` hold in their order. The blocks are moved one at a time into one string of the
// envelope's size, each freed once copied, and sealed and base64-encoded there in place: a
// large reply costs about the envelope's size at its peak, not text, seal and envelope side
// by side.
std::expected<std::string, std::string> seal_blocks_to_envelope_text(const BoxKey& key,
                                                                     std::vector<std::string> blocks);

// Seals `plaintext` and writes the envelope text in one go.
std::expected<std::string, std::string> seal_to_envelope_text(const BoxKey& key, std::string_view plaintext,
                                                              const std::optional<std::string>& public_key = {});

}  // namespace calvenmoor
