#include "identity/sealing.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "identity/base64.hpp"
#include "platform/random.hpp"

namespace calvenmoor {

BoxKey::~BoxKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::expected<BoxKey, std::string> box_key(const SecretKey& secret, const PublicKey& peer) {
  // crypto_box_beforenm, spelled out so the shared secret can be wiped afterwards.
  std::uint8_t shared[crypto_scalarmult_BYTES];
  if (crypto_scalarmult(shared, secret.data(), peer.data()) != 0) {
    sodium_memzero(shared, sizeof shared);
    return std::unexpected("Key derivation failed: the peer public key has low order");
  }
  static constexpr std::uint8_t kZero[16] = {};
  Key32 key{};
  crypto_core_hsalsa20(key.data(), kZero, shared, nullptr);
  sodium_memzero(shared, sizeof shared);
  BoxKey result(key);
  sodium_memzero(key.data(), key.size());
  return result;
}

std::expected<SealedMessage, std::string> encrypt_message(const BoxKey& key, std::string_view plaintext) {
  std::string sealed(kSealTagBytes, '\0');
  sealed.append(plaintext);
  Nonce nonce{};
  if (auto ok = seal_in_place(key, sealed, nonce); !ok) return std::unexpected(ok.error());
  return SealedMessage{base64_encode({reinterpret_cast<const char*>(nonce.data()), nonce.size()}), base64_encode(sealed)};
}

std::expected<void, std::string> seal_in_place(const BoxKey& key, std::span<char> buffer, Nonce& nonce) {
  static_assert(kSealTagBytes == crypto_box_MACBYTES && sizeof(Nonce) == crypto_box_NONCEBYTES);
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
  if (sealed->size() < crypto_box_MACBYTES) return std::unexpected("Decryption failed: aead::Error");
  // Opened in place (libsodium checks the tag before it moves the text over it).
  auto* bytes = reinterpret_cast<std::uint8_t*>(sealed->data());
  if (crypto_secretbox_open_easy(bytes, bytes, sealed->size(), reinterpret_cast<const std::uint8_t*>(nonce->data()),
                                 key.bytes().data()) != 0) {
    return std::unexpected("Decryption failed: aead::Error");
  }
  sealed->resize(sealed->size() - crypto_box_MACBYTES);
  return std::move(*sealed);
}

void write_envelope_text(std::span<const char> sealed, const Nonce& nonce, const std::optional<std::string>& public_key,
                         std::string& out) {
  // Base64 needs no escaping, so the text is written directly, keys in sorted order.
  out.clear();
  out.reserve(base64_encoded_size(sealed.size()) + 80 + (public_key ? public_key->size() : 0));
  out.append(R"({"ciphertext":")");
  base64_encode_append({sealed.data(), sealed.size()}, out);
  out.append(R"(","nonce":")");
  base64_encode_append({reinterpret_cast<const char*>(nonce.data()), nonce.size()}, out);
  out.append("\"");
  if (public_key) out.append(R"(,"publicKey":")").append(*public_key).append("\"");
  out.append("}");
}

std::expected<std::string, std::string> seal_blocks_to_envelope_text(const BoxKey& key,
                                                                     std::vector<std::string> blocks) {
  static constexpr std::string_view kHead = R"({"ciphertext":")";
  static constexpr std::string_view kNonceKey = R"(","nonce":")";
  const std::size_t nonce_text = base64_encoded_size(sizeof(Nonce));
  std::size_t plaintext_bytes = 0;
  for (const std::string& block : blocks) plaintext_bytes += block.size();
  const std::size_t sealed_bytes = kSealTagBytes + plaintext_bytes;
  const std::size_t ciphertext_text = base64_encoded_size(sealed_bytes);
  const std::size_t size = kHead.size() + ciphertext_text + kNonceKey.size() + nonce_text + 2;
  std::expected<void, std::string> sealed;
  std::string out;
  // Every byte is written below, so the room is not zero-filled first.
  out.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
    char* const ciphertext = buffer + kHead.size();
    // Tag room and text at the end of the ciphertext's place, from where it is encoded.
    char* const tagged = ciphertext + ciphertext_text - sealed_bytes;
    char* text = tagged + kSealTagBytes;
    for (std::string& block : blocks) {
      std::memcpy(text, block.data(), block.size());
      text += block.size();
      std::string().swap(block);  // assigning an empty string would keep the block's room
    }
    Nonce nonce{};
    sealed = seal_in_place(key, {tagged, sealed_bytes}, nonce);
    if (!sealed) return std::size_t{0};
    std::memcpy(buffer, kHead.data(), kHead.size());
    base64_encode_in_place(ciphertext, sealed_bytes);
    char* tail = ciphertext + ciphertext_text;
    tail = std::copy(kNonceKey.begin(), kNonceKey.end(), tail);
    const std::string nonce_base64 = base64_encode({reinterpret_cast<const char*>(nonce.data()), nonce.size()});
    tail = std::copy(nonce_base64.begin(), nonce_base64.end(), tail);
    *tail++ = '"';
    *tail = '}';
    return size;
  });
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return out;
}

std::optional<EncryptedEnvelope> EncryptedEnvelope::from_json(const Json& message) {
  const std::string* ciphertext = string_member(message, "ciphertext");
  const std::string* nonce = string_member(message, "nonce");
  if (ciphertext == nullptr || nonce == nullptr) return std::nullopt;
  return EncryptedEnvelope{*ciphertext, *nonce, std::nullopt};
}

std::expected<std::string, std::string> seal_to_envelope_text(const BoxKey& key, std::string_view plaintext,
                                                              const std::optional<std::string>& public_key) {
  std::string sealed(kSealTagBytes, '\0');
  sealed.append(plaintext);
  Nonce nonce{};
  if (auto ok = seal_in_place(key, sealed, nonce); !ok) return std::unexpected(ok.error());
  std::string text;
  write_envelope_text(sealed, nonce, public_key, text);
  return text;
}

}  // namespace calvenmoor
