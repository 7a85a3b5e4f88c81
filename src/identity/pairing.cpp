/*
 * Produces what a phone needs to pair over the LAN: a six-digit session PIN, a QR code whose
 * compact JSON names the broker address, device id, public key and a fresh one-time token, and a
 * colon-separated SHA-256 fingerprint of the public key. get_pairing_qr draws the token, stores it
 * as the state's pending token, then builds the payload and renders it as SVG.
 * reject_non_local_pairing screens messages of the internet channel so that pairing material is
 * refused there.
 */
#include "identity/pairing.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <qrcodegen.hpp>

#include "identity/crypto_state.hpp"
#include "platform/network.hpp"
#include "platform/random.hpp"
#include "util/fatal_exit.hpp"
#include "util/print.hpp"
#include "util/utf8.hpp"

namespace calvenmoor {

// For example 4217 becomes "004217"; the modulo keeps any 32-bit input within six digits.
std::string session_pin_from(std::uint32_t number) { return fmt::format("{:06}", number % SESSION_PIN_MODULUS); }

std::string draw_session_pin() {
  auto number = random_below(SESSION_PIN_MODULUS);
  if (!number) exit_on_fatal_error(number.error());  // drawn on the main thread
  return session_pin_from(*number);
}

std::string pairing_payload_text(std::string_view address, std::string_view device_id, const PublicKey& public_key,
                                 std::string_view token) {
  Json payload = {
      {"brokerUrl", fmt::format("ws://{}:{}", address, LAN_PORT)},
      {"deviceId", device_id},
      {"publicKey", encode_key(public_key)},
      {"token", token},
  };
  return to_compact_text(payload);
}

std::expected<std::string, std::string> qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  std::optional<QrCode> code;
  try {
    code = QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(std::string(text).c_str()),
                                  QrCode::Ecc::MEDIUM, 1, 40, -1, /*boostEcl=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Each module is drawn 8 units wide inside a 4-module quiet zone, so a 21-module version 1 code
  // gives a side of (21 + 8) * 8 = 232.
  constexpr int kModule = 8, kQuiet = 4;
  const int size = code->getSize();
  const int side = (size + 2 * kQuiet) * kModule;
  std::string path;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Every dark module adds its own closed 8 by 8 square subpath; light modules leave the
      // transparent background showing.
      if (code->getModule(x, y)) {
        path += fmt::format("M{},{}h{}v{}h-{}z", (x + kQuiet) * kModule, (y + kQuiet) * kModule, kModule, kModule,
                            kModule);
      }
    }
  }
  return fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"transparent\"/>"
      "<path fill=\"#6ee7b7\" d=\"{1}\"/></svg>\n",
      side, path);
}

std::expected<Json, std::string> get_pairing_qr(CryptoState& state) {
  auto token = new_pairing_token(monotonic_now());
  if (!token) exit_on_fatal_error(token.error());  // the random source failed on the main thread
  // The text is copied out because the token is moved into the state while the payload still needs
  // it; the token is stored before the QR is built, so an encoder failure leaves it pending.
  std::string token_text = token->text;
  state.pairing_token.set(std::move(*token));

  // Without a default route the QR announces the loopback address.
  std::string address = default_route_ipv4().value_or("127.0.0.1");
  std::string payload = pairing_payload_text(address, state.device_id, state.public_key, token_text);
  auto svg = qr_svg(payload);
  if (!svg) return std::unexpected(svg.error());
  return Json{{"fingerprint", key_fingerprint(state.public_key)}, {"qrSvg", std::move(*svg)}};
}

std::string hex_upper_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string key_fingerprint(const PublicKey& public_key) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), public_key.data(), public_key.size());
  std::string hex = hex_upper_bytes(digest);
  std::string out;
  // The 64 hex digits are joined pairwise by ':', giving 32 pairs and 31 separators, 95 characters
  // in all.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i != 0) out.push_back(':');
    out.append(hex, i, 2);
  }
  return out;
}

std::optional<std::string> reject_non_local_pairing(std::string_view message) {
  // Text that is not UTF-8, not JSON or not an object passes unrejected.
  if (!is_valid_utf8(message)) return std::nullopt;
  auto value = parse_lenient(message);
  if (!value || !value->is_object()) return std::nullopt;
  // Any one of a HANDSHAKE type, an otp or token member, or publicKey together with deviceId marks
  // a pairing attempt.
  bool rejected = has_type(*value, "HANDSHAKE") ||
                  value->contains("otp") || value->contains("token") ||
                  (value->contains("publicKey") && value->contains("deviceId"));
  if (!rejected) return std::nullopt;
  eprint_line(kNonLocalPairingRejection);
  return std::string(kNonLocalPairingRejection);
}

}  // namespace calvenmoor
