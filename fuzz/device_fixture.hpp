#pragma once
// The PC and phones of the LAN targets, the same for every input so that seeds can name them:
// this PC with a fixed secret key; "phone-1", trusted and pinned with the key of
// kPhoneSecret; "phone-2", trusted but never pinned; a pending pairing token kPairingToken.
// The monotonic clock stands still at kNow, so the token's age is what the input says.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/transfer_registry.hpp"
#include "identity/crypto_state.hpp"
#include "identity/keys.hpp"
#include "identity/trusted_devices.hpp"
#include "scratch_folder.hpp"
#include "util/clock.hpp"

namespace calvenmoor::fuzzing {

inline constexpr std::string_view kPairingToken = "AAECAwQFBgcICQoLDA0ODw==";
inline constexpr std::string_view kPinnedPhone = "phone-1";
inline constexpr std::string_view kUnpinnedPhone = "phone-2";
inline const MonotonicTime kNow{std::chrono::hours(1000)};

inline SecretKey filled_key(std::uint8_t first) {
  SecretKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}
inline const SecretKey kPcSecret = filled_key(1);
inline const SecretKey kPhoneSecret = filled_key(101);

// A fresh state whose files lie in the scratch data folder (emptied first): the trusted list
// holds both phones, no folder is shared, and the token is `token_age` old.
inline std::shared_ptr<CryptoState> make_fixture_state(std::chrono::seconds token_age) {
  static const bool clock_fixed = [] {
    set_monotonic_clock([] { return kNow; });
    return true;
  }();
  (void)clock_fixed;
  const auto& scratch = cleared_scratch_folder();
  TrustedDeviceStore store = trusted_devices_path();
  scratch.write_file(store.file(),
                     R"([{"device_id":"phone-1","paired_at":1700000000},{"device_id":"phone-2","paired_at":1700000001}])");
  PeerMap peers{{std::string(kPinnedPhone), derive_public_key(kPhoneSecret)}};
  auto state = std::make_shared<CryptoState>("fuzz-pc", "000000", kPcSecret, std::move(store), std::move(peers),
                                             std::vector<std::filesystem::path>{}, false, new_transfer_registry());
  state->pairing_token.write([&](auto& token) { token = PairingToken{std::string(kPairingToken), kNow - token_age}; });
  return state;
}

}  // namespace calvenmoor::fuzzing
