#pragma once
// X25519 key material.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace calvenmoor {

inline constexpr std::size_t kKeyBytes = 32;
using Key32 = std::array<std::uint8_t, kKeyBytes>;
using SecretKey = Key32;
using PublicKey = Key32;

// The public key of a secret key: the clamped scalar times the base point.
PublicKey derive_public_key(const SecretKey& secret);

// A key from its standard padded base64 text; nothing unless it decodes to exactly 32 bytes.
std::optional<Key32> decode_key(std::string_view base64_text);
std::string encode_key(const Key32& key);

std::string_view as_chars(const Key32& key);

// Overwrites a working copy of key material with zeros.
void wipe_key(Key32& key);

}  // namespace calvenmoor
