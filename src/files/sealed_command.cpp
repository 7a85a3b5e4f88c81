/*
 * Opens a sealed command for one device in open_sealed_command, returning at the first failing
 * step. no_pinned_key_text builds the missing-key line, passing the device id through
 * device_id_for_line.
 */
#include "files/sealed_command.hpp"

#include <fmt/format.h>

#include "util/line_text.hpp"

namespace calvenmoor {

std::string no_pinned_key_text(std::string_view device_id) {
  return fmt::format("No pinned public key for peer: {}", device_id_for_line(device_id));
}

std::expected<std::optional<OpenedCommand>, std::string> open_sealed_command(const CryptoState& state,
                                                                            const std::string& device_id,
                                                                            std::string_view nonce_b64,
                                                                            std::string_view ciphertext_b64) {
  // A device revoked while connected has no pinned key any more.
  auto device_key = pinned_key(state, device_id);
  // The key is looked up again for each command, so a device removed meanwhile fails here.
  if (!device_key) return std::unexpected(no_pinned_key_text(device_id));
  auto key = box_key(state.secret_key, *device_key);
  if (!key) return std::unexpected(key.error());
  auto plaintext = decrypt_message(*key, nonce_b64, ciphertext_b64);
  // The decryption error's own text is replaced by the fixed "Decryption failed".
  if (!plaintext) return std::unexpected(std::string("Decryption failed"));
  auto parsed = parse_command_plaintext(*plaintext);
  if (!parsed) return std::unexpected(parsed.error());
  auto command = read_file_command(*parsed);
  // A command that cannot be read is not an error: it yields an empty optional.
  if (!command) return std::optional<OpenedCommand>();
  // The derived key stays with the command, so the reply or stream can be sealed under it.
  return OpenedCommand{std::move(*command), *device_key, std::move(*key)};
}

}  // namespace calvenmoor
