#pragma once
// Pairing material: the session PIN, the pairing QR code with the key fingerprint, and the
// guard that refuses pairing on a non-local channel.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/keys.hpp"
#include "util/json.hpp"

namespace calvenmoor {

struct CryptoState;

inline constexpr std::uint32_t SESSION_PIN_MODULUS = 1'000'000;
// The LAN daemon's listening port, announced by the pairing QR code, the beacon and multicast
// DNS; defined here, below every module that announces it.
inline constexpr std::uint16_t LAN_PORT = 8765;

// Six decimal digits of `number` modulo 1,000,000, zero-padded.
std::string session_pin_from(std::uint32_t number);
// Draws the PIN of this run; the process ends if the random source fails (start-up only).
std::string draw_session_pin();

// The QR payload: compact JSON, keys brokerUrl, deviceId, publicKey, token.
std::string pairing_payload_text(std::string_view address, std::string_view device_id, const PublicKey& public_key,
                                 std::string_view token);

// The QR code (level M, smallest version) of `text` as an SVG document; the error is the
// encoder's own text.
std::expected<std::string, std::string> qr_svg(std::string_view text);

// Draws a new pending pairing token and answers {"fingerprint","qrSvg"}.
std::expected<Json, std::string> get_pairing_qr(CryptoState& state);

std::string hex_upper_bytes(std::span<const std::uint8_t> bytes);
// SHA-256 of the key, as 32 upper-case hex pairs joined by ":".
std::string key_fingerprint(const PublicKey& public_key);

inline constexpr std::string_view kNonLocalPairingRejection =
    "REJECTED: pairing token received on non-local channel (expected port 8765 listener)";

// For each message of the internet channel: the rejection text (also printed to standard
// error) when the message looks like a pairing attempt, else nothing.
std::optional<std::string> reject_non_local_pairing(std::string_view message);

}  // namespace calvenmoor
