/*
 * Converts X25519 keys between raw 32-byte arrays and base64 text, derives a public key from a
 * secret one, and zeroes key bytes with libsodium so working copies of secrets do not linger.
 */
#include "identity/keys.hpp"

#include <cstring>

#include <sodium.h>

#include "identity/base64.hpp"

namespace calvenmoor {

PublicKey derive_public_key(const SecretKey& secret) {
  PublicKey pub{};
  crypto_scalarmult_base(pub.data(), secret.data());
  return pub;
}

std::optional<Key32> decode_key(std::string_view base64_text) {
  auto bytes = base64_decode(base64_text);
  if (!bytes || bytes->size() != kKeyBytes) return std::nullopt;
  Key32 key{};
  std::memcpy(key.data(), bytes->data(), kKeyBytes);
  // The decoded buffer is zeroed once copied, since it may hold a secret key.
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

std::string encode_key(const Key32& key) { return base64_encode(as_chars(key)); }

std::string_view as_chars(const Key32& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

void wipe_key(Key32& key) { sodium_memzero(key.data(), key.size()); }

}  // namespace calvenmoor
