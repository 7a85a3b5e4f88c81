/*
 * Derives the per-peer box key and seals or opens messages with XSalsa20-Poly1305 secretbox under
 * it. box_key runs once per peer; encrypt_message and seal_in_place use its key with a fresh
 * random nonce each call, and decrypt_message opens the base64 pair that encrypt_message produces.
 * Intermediate secrets are zeroed as soon as they have been copied.
 */
#include "identity/sealing.hpp"

#include <sodium.h>

#include <cstdint>

#include "identity/base64.hpp"
#include "platform/random.hpp"

namespace calvenmoor {

BoxKey::~BoxKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::expected<BoxKey, std::string> box_key(const SecretKey& secret, const PublicKey& peer) {
  // crypto_box_beforenm, spelled out so the shared secret can be wiped afterwards.
  std::uint8_t shared[crypto_scalarmult_BYTES];
  // libsodium signals an all-zero shared secret, which a low-order peer key produces, with a
  // nonzero return.
  if (crypto_scalarmult(shared, secret.data(), peer.data()) != 0) {
    sodium_memzero(shared, sizeof shared);
    return std::unexpected("Key derivation failed: the peer public key has low order");
  }
  static constexpr std::uint8_t kZero[16] = {};
  Key32 key{};
  // HSalsa20 over a zero input with the default constant turns the raw shared secret into the box
  // key, as crypto_box_beforenm does.
  crypto_core_hsalsa20(key.data(), kZero, shared, nullptr);
  sodium_memzero(shared, sizeof shared);
  BoxKey result(key);
  // The BoxKey holds its own copy, so the working array can be wiped.
  sodium_memzero(key.data(), key.size());
  return result;
}

std::expected<SealedMessage, std::string> encrypt_message(const BoxKey& key, std::string_view plaintext) {
  // Sixteen leading zero bytes reserve room for the tag: a 2-byte plaintext becomes an 18-byte
  // buffer and an 18-byte sealed text.
  std::string sealed(kSealTagBytes, '\0');
  sealed.append(plaintext);
  Nonce nonce{};
  if (auto ok = seal_in_place(key, sealed, nonce); !ok) return std::unexpected(ok.error());
  return SealedMessage{base64_encode({reinterpret_cast<const char*>(nonce.data()), nonce.size()}), base64_encode(sealed)};
}

std::expected<void, std::string> seal_in_place(const BoxKey& key, std::span<char> buffer, Nonce& nonce) {
  static_assert(kSealTagBytes == crypto_box_MACBYTES && sizeof(Nonce) == crypto_box_NONCEBYTES);
  // Exactly 16 bytes, an empty plaintext, is allowed and seals to the tag alone.
  if (buffer.size() < kSealTagBytes) return std::unexpected("Encryption failed: buffer too small");
  if (auto ok = random_bytes(nonce); !ok) return std::unexpected("Encryption failed: " + ok.error());
  auto* data = reinterpret_cast<std::uint8_t*>(buffer.data());
  // libsodium allows the ciphertext to overlap the plaintext it was written over.
  if (crypto_secretbox_easy(data, data + kSealTagBytes, buffer.size() - kSealTagBytes, nonce.data(),
                            key.bytes().data()) != 0) {
    return std::unexpected("Encryption failed: aead::Error");
  }
  return {};
}

std::expected<std::string, std::string> decrypt_message(const BoxKey& key, std::string_view nonce_b64,
                                                        std::string_view ciphertext_b64) {
  auto nonce = base64_decode(nonce_b64);
  if (!nonce) return std::unexpected("Bad nonce base64: " + nonce.error());
  auto sealed = base64_decode(ciphertext_b64);
  if (!sealed) return std::unexpected("Bad ciphertext base64: " + sealed.error());
  if (nonce->size() != crypto_box_NONCEBYTES) {
    return std::unexpected("Nonce must be 24 bytes, got " + std::to_string(nonce->size()));
  }
  // Anything shorter than the 16-byte tag cannot authenticate, so it gets the same error text as a
  // bad tag.
  if (sealed->size() < crypto_box_MACBYTES) return std::unexpected("Decryption failed: aead::Error");
  // Opened in place (libsodium checks the tag before it moves the text over it).
  auto* bytes = reinterpret_cast<std::uint8_t*>(sealed->data());
  if (crypto_secretbox_open_easy(bytes, bytes, sealed->size(), reinterpret_cast<const std::uint8_t*>(nonce->data()),
                                 key.bytes().data()) != 0) {
    return std::unexpected("Decryption failed: aead::Error");
  }
  // The opened plaintext lies at the front of the buffer, so the last 16 bytes are cut: 18 sealed
  // bytes leave 2.
  sealed->resize(sealed->size() - crypto_box_MACBYTES);
  return std::move(*sealed);
}

}  // namespace calvenmoor
