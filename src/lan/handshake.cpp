#include "lan/handshake.hpp"

#include <fmt/format.h>

#include "identity/config.hpp"
#include "identity/keys.hpp"
#include "identity/trusted_devices.hpp"
#include "lan/config_push.hpp"
#include "util/clock.hpp"
#include "util/line_text.hpp"
#include "util/print.hpp"
#include "wire/lan_messages.hpp"

namespace calvenmoor {
namespace {

enum class Verdict { accept, refuse_token, key_mismatch, undecided };

struct DeviceCheck {
  Verdict verdict;
  // undecided: why the trusted devices could not be read; accept: why the new trust entry
  // could not be saved (empty when it was, or was not needed).
  std::string problem;
};

DeviceCheck check_device(CryptoState& state, const std::string& device_id, const PublicKey& presented,
                         const std::string& otp) {
  auto trusted = is_trusted_device(state.trusted_store, device_id);
  // Without the list the device may be trusted or not: neither accepted nor told that its
  // token is wrong.
  if (!trusted) return {Verdict::undecided, trusted.error()};
  if (*trusted) {
    auto pinned = pinned_key(state, device_id);
    // A trusted device without a pinned key pairs again like a new one.
    if (pinned) return {*pinned == presented ? Verdict::accept : Verdict::key_mismatch, {}};
  }
  if (!accept_pairing_token(state.pairing_token, otp, monotonic_now())) return {Verdict::refuse_token, {}};
  auto added = add_trusted_device(state.trusted_store, device_id);
  return {Verdict::accept, added ? std::string() : added.error()};
}

}  // namespace

HandshakeVerdict check_handshake(CryptoState& state, const Json& message) {
  auto handshake = parse_handshake(message);
  if (!handshake) return {};
  const std::string& device_id = handshake->device_id;
  const std::string& otp = handshake->otp;
  auto presented = decode_key(handshake->public_key);
  if (!presented) return {};
  // A key of low order gives a shared secret anyone can compute: such a handshake is
  // treated like one with a malformed key, before any token is used up.
  auto key = box_key(state.secret_key, *presented);
  if (!key) return {};

  auto check = check_device(state, device_id, *presented, otp);
  switch (check.verdict) {
    case Verdict::undecided:
      eprint_fmt("🔒 Handshake of {} left unanswered: {}", device_id_for_line(device_id), check.problem);
      return {};
    case Verdict::key_mismatch:
      return {std::nullopt,
              HandshakeRefusal{handshake_refusal_text(HandshakeRefusalReason::key_mismatch), RefusalKind::key_mismatch,
                               fmt::format("🔒 Security warning: public key mismatch for paired peer: {}",
                                           device_id_for_line(device_id))}};
    case Verdict::refuse_token:
      return {std::nullopt,
              HandshakeRefusal{handshake_refusal_text(HandshakeRefusalReason::pairing_token), RefusalKind::pairing_token,
                               fmt::format("🔒 Security warning: invalid or expired pairing token for: {}",
                                           device_id_for_line(device_id))}};
    case Verdict::accept:
      break;
  }
  return {AcceptedDevice{device_id, *presented, std::move(*key), std::move(check.problem)}, std::nullopt};
}

void pin_accepted_device(CryptoState& state, const AcceptedDevice& device) {
  state.peers.write([&](PeerMap& peers) { peers[device.device_id] = device.public_key; });
  std::string unsaved = device.trust_not_saved;
  if (auto saved = persist_state(state); !saved) unsaved += (unsaved.empty() ? "" : "; ") + saved.error();
  if (unsaved.empty()) {
    print_fmt("🔑 Multi-device handshake: [{}] paired", device_id_for_line(device.device_id));
  } else {
    print_fmt("🔑 Multi-device handshake: [{}] paired, but not saved: {}", device_id_for_line(device.device_id),
              unsaved);
  }
}

std::vector<std::string> handshake_answers(const CryptoState& state, const BoxKey& key) {
  std::vector<std::string> answers;
  const std::string our_key = encode_key(state.public_key);
  auto ack = seal_to_envelope_text(key, kHandshakeAckText, our_key);
  if (!ack) return answers;
  answers.push_back(std::move(*ack));
  auto config = seal_to_envelope_text(key, config_message_text(state), our_key);
  if (config) answers.push_back(std::move(*config));
  return answers;
}

}  // namespace calvenmoor
