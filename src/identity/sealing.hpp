#pragma once
// Sealed envelopes: NaCl box between this PC and one paired device. The `box_key` is
// crypto_box_beforenm of our secret key and the device's pinned key; each message is
// XSalsa20-Poly1305 under a fresh random 24-byte nonce, tag first, both parts as base64.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/keys.hpp"
#include "util/json.hpp"

namespace calvenmoor {

// The per-peer key; overwritten with zeros when it goes out of scope.
class BoxKey {
 public:
  BoxKey() = default;
  explicit BoxKey(const Key32& bytes) : bytes_(bytes) {}
  BoxKey(const BoxKey&) = default;
  BoxKey& operator=(const BoxKey&) = default;
  ~BoxKey();
  const Key32& bytes() const { return bytes_; }

 private:
  Key32 bytes_{};
};

// Fails for a peer key of low order (an all-zero shared secret).
std::expected<BoxKey, std::string> box_key(const SecretKey& secret, const PublicKey& peer);

struct SealedMessage {
  std::string nonce;       // base64 of the 24-byte nonce
  std::string ciphertext;  // base64 of tag + ciphertext
};

std::expected<SealedMessage, std::string> encrypt_message(const BoxKey& key, std::string_view plaintext);

// The same sealing in place, for hot paths that reuse their buffers: `buffer` holds
// `kSealTagBytes` free bytes followed by the plaintext; afterwards it holds tag and ciphertext,
// sealed under the fresh random nonce written to `nonce`. Error: "Encryption failed: {}".
inline constexpr std::size_t kSealTagBytes = 16;
using Nonce = std::array<std::uint8_t, 24>;
std::expected<void, std::string> seal_in_place(const BoxKey& key, std::span<char> buffer, Nonce& nonce);

// Checks in this order: nonce base64, ciphertext base64, nonce length, authentication.
std::expected<std::string, std::string> decrypt_message(const BoxKey& key, std::string_view nonce_b64,
                                                        std::string_view ciphertext_b64);

// The members of a sealed message as it arrives: {"ciphertext","nonce"} and, from this PC
// after an accepted LAN handshake, "publicKey" (this PC's key).
struct EncryptedEnvelope {
  std::string ciphertext;
  std::string nonce;
  std::optional<std::string> public_key;

  // The envelope members of a parsed message, when both are strings.
  static std::optional<EncryptedEnvelope> from_json(const Json& message);
};

// The one writer of envelope text: {"ciphertext":"...","nonce":"..."} (and "publicKey" when
// given), compact, keys in alphabetical order, written into `out` (cleared first). `sealed` is
// the tag and ciphertext that seal_in_place left; both values are base64-encoded straight into
// `out`, so a large chunk is not copied again.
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
