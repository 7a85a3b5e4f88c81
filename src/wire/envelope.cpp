/*
 * Turns sealed bytes into envelope text, and reads the two envelope members back from a parsed
 * message. seal_to_envelope_text copies the plaintext behind tag room, seals it and hands it to
 * write_envelope_text. seal_blocks_to_envelope_text copies, seals and base64-encodes inside the
 * one string it returns. The JSON is written by hand: base64 needs no escaping, so only the key
 * text and quotes are fixed.
 */
#include "wire/envelope.hpp"

#include <algorithm>
#include <cstring>

#include "identity/base64.hpp"

namespace calvenmoor {

void write_envelope_text(std::span<const char> sealed, const Nonce& nonce, const std::optional<std::string>& public_key,
                         std::string& out) {
  // Base64 needs no escaping, so the text is written directly, keys in sorted order.
  out.clear();
  // The room is the ciphertext's base64, the public key, and 80 bytes for the key names, the
  // quotes and the nonce's base64; needing more only makes the string grow.
  out.reserve(base64_encoded_size(sealed.size()) + 80 + (public_key ? public_key->size() : 0));
  out.append(R"({"ciphertext":")");
  base64_encode_append({sealed.data(), sealed.size()}, out);
  out.append(R"(","nonce":")");
  base64_encode_append({reinterpret_cast<const char*>(nonce.data()), nonce.size()}, out);
  out.append("\"");
  // The key is appended as it is, without escaping, so it must already be text that is valid
  // inside a JSON string; "publicKey" sorts after "nonce", so it goes last.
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
  // The final 2 are the closing quote after the nonce and the closing brace, both written last
  // below.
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
    // On a failed seal the string is left empty, and the error travels in `sealed`, which is
    // checked once the callback returns.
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

// A "publicKey" member is not read: the result's public_key is always empty.
std::optional<EncryptedEnvelope> EncryptedEnvelope::from_json(const Json& message) {
  const std::string* ciphertext = string_member(message, "ciphertext");
  const std::string* nonce = string_member(message, "nonce");
  if (ciphertext == nullptr || nonce == nullptr) return std::nullopt;
  return EncryptedEnvelope{*ciphertext, *nonce, std::nullopt};
}

// Unlike from_json, this accepts values of any type, so a message can have both envelope keys and
// still give no envelope.
bool has_envelope_keys(const Json& message) {
  return message.is_object() && message.contains("nonce") && message.contains("ciphertext");
}

std::expected<std::string, std::string> seal_to_envelope_text(const BoxKey& key, std::string_view plaintext,
                                                              const std::optional<std::string>& public_key) {
  // The kSealTagBytes zero bytes ahead of the plaintext are the room seal_in_place seals into, the
  // same layout seal_blocks_to_envelope_text builds in its buffer.
  std::string sealed(kSealTagBytes, '\0');
  sealed.append(plaintext);
  Nonce nonce{};
  if (auto ok = seal_in_place(key, sealed, nonce); !ok) return std::unexpected(ok.error());
  std::string text;
  write_envelope_text(sealed, nonce, public_key, text);
  return text;
}

}  // namespace calvenmoor
