// A LAN HANDSHAKE from any device: the first byte is the pending pairing token's age in
// seconds, the rest the message text. The verdict keeps the rules: the pinned phone with its
// own key is accepted without the token, with another key refused as a mismatch; any other
// device is accepted only with the exact token while it is young, which uses the token up,
// and a refused token stays pending. An accepted device is trusted and pinned, and both of
// its answers open with its box key.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device_fixture.hpp"
#include "identity/keys.hpp"
#include "identity/pairing_token.hpp"
#include "wire/envelope.hpp"
#include "identity/trusted_devices.hpp"
#include "lan/handshake.hpp"
#include "util/json.hpp"

namespace {

using namespace calvenmoor;

bool token_pending(CryptoState& state) {
  return state.pairing_token.write([](const auto& token) { return token.has_value(); });
}

bool answer_opens(const std::string& text, const BoxKey& key) {
  auto message = parse_lenient(text);
  if (!message) return false;
  auto envelope = EncryptedEnvelope::from_json(*message);
  return envelope && decrypt_message(key, envelope->nonce, envelope->ciphertext).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::chrono::seconds token_age{data[0]};
  auto message = parse_lenient(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!message || !message->is_object() || !has_type(*message, "HANDSHAKE")) return 0;
  auto state = fuzzing::make_fixture_state(token_age);

  const std::string* device = string_member(*message, "deviceId");
  const std::string* key_text = string_member(*message, "publicKey");
  const std::string* otp = string_member(*message, "otp");
  const bool pinned_device = device && *device == fuzzing::kPinnedPhone;
  const bool own_key = key_text && decode_key(*key_text) == derive_public_key(fuzzing::kPhoneSecret);
  const bool token_fits = otp && *otp == fuzzing::kPairingToken && token_age < PAIRING_TOKEN_TTL;

  auto verdict = check_handshake(*state, *message);
  if (verdict.accepted && verdict.refusal) __builtin_trap();
  if (verdict.refusal) {
    if (pinned_device != (verdict.refusal->kind == RefusalKind::key_mismatch)) __builtin_trap();
    if (pinned_device && own_key) __builtin_trap();
    if (!pinned_device && (token_fits || !token_pending(*state))) __builtin_trap();
  }
  if (verdict.accepted) {
    const auto& accepted = *verdict.accepted;
    if (accepted.device_id != *device || !accepted.trust_not_saved.empty()) __builtin_trap();
    if (pinned_device ? !own_key || !token_pending(*state) : !token_fits || token_pending(*state)) __builtin_trap();
    auto trusted = is_trusted_device(state->trusted_store, accepted.device_id);
    if (!trusted || !*trusted) __builtin_trap();
    pin_accepted_device(*state, accepted);
    if (pinned_key(*state, accepted.device_id) != accepted.public_key) __builtin_trap();
    auto answers = handshake_answers(*state, accepted.box_key);
    if (answers.size() != 2) __builtin_trap();
    for (const auto& answer : answers) {
      if (!answer_opens(answer, accepted.box_key)) __builtin_trap();
    }
  }
  return 0;
}
