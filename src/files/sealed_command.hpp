#pragma once
// Opening a sealed command for one paired device, the same on both channels: the key pinned
// for the device at this moment, the box key, the envelope opened, the plaintext parsed and
// the command's fields read. The error texts are the ones the internet link prints; the LAN
// drops a command that fails without a line.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "files/command_protocol.hpp"
#include "identity/crypto_state.hpp"
#include "wire/envelope.hpp"

namespace calvenmoor {

// A command that opened, with the keys it came under. `key` is wiped when it goes.
struct OpenedCommand {
  FileCommand command;
  PublicKey device_key{};  // the key pinned for the device when the command was opened
  BoxKey key;              // this PC's secret key with `device_key`
};

// "No pinned public key for peer: {}"
std::string no_pinned_key_text(std::string_view device_id);

// Errors, in the order checked: "No pinned public key for peer: {}", the key derivation's text,
// "Decryption failed", "Invalid UTF8: {}", "Invalid JSON: {}". No command (and no error) when
// the "action" is none that this PC serves: such a command is ignored without a line.
std::expected<std::optional<OpenedCommand>, std::string> open_sealed_command(const CryptoState& state,
                                                                            const std::string& device_id,
                                                                            std::string_view nonce_b64,
                                                                            std::string_view ciphertext_b64);

}  // namespace calvenmoor
