#pragma once
// Sealing: NaCl box between this PC and one paired device. The `box_key` is
// crypto_box_beforenm of our secret key and the device's pinned key; each message is
// XSalsa20-Poly1305 under a fresh random 24-byte nonce, tag first, both parts as base64 (the
// envelope's text is in wire/envelope).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "identity/keys.hpp"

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

}  // namespace calvenmoor
