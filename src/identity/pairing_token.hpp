#pragma once
// The one pending pairing secret and the rule that accepts it: once, with the exact text,
// while it is younger than 120 whole seconds on the monotonic clock.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/guarded.hpp"

namespace calvenmoor {

inline constexpr std::chrono::seconds PAIRING_TOKEN_TTL{120};

struct PairingToken {
  std::string text;  // base64 of 16 random bytes
  MonotonicTime created;
};

using PendingPairingToken = Guarded<std::optional<PairingToken>>;

// Draws a new token (16 bytes from the random source) created now; an error only when the
// random source fails.
std::expected<PairingToken, std::string> new_pairing_token(MonotonicTime now);

// The token rule, under the field's lock: true removes the token (one use only); a refused
// offer leaves the pending token as it was. Text compared in constant time.
bool accept_pairing_token(PendingPairingToken& pending, std::string_view offered, MonotonicTime now);

}  // namespace calvenmoor
