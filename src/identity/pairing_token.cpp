/*
 * Creates and checks the single-use pairing token: new_pairing_token draws it, and
 * accept_pairing_token consumes it under the pending slot's lock.
 */
#include "identity/pairing_token.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "identity/base64.hpp"
#include "platform/random.hpp"

namespace calvenmoor {

std::expected<PairingToken, std::string> new_pairing_token(MonotonicTime now) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto ok = random_bytes(bytes); !ok) return std::unexpected(ok.error());
  return PairingToken{base64_encode({reinterpret_cast<const char*>(bytes.data()), bytes.size()}), now};
}

bool accept_pairing_token(PendingPairingToken& pending, std::string_view offered, MonotonicTime now) {
  return pending.write([&](std::optional<PairingToken>& token) {
    if (!token) return false;
    // Lengths are compared first because sodium_memcmp needs equal sizes; the bytes are then
    // compared in constant time.
    bool same_text = offered.size() == token->text.size() &&
                     sodium_memcmp(offered.data(), token->text.data(), offered.size()) == 0;
    // Age is truncated to whole seconds, so an offer at 119.9 s counts as 119 and passes, while
    // 120.0 s is refused.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - token->created);
    if (!same_text || age >= PAIRING_TOKEN_TTL) return false;
    token.reset();
    return true;
  });
}

}  // namespace calvenmoor
