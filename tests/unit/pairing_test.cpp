/*
 * Tests the pairing path: a one-use, time-limited pairing token; the QR payload and picture built
 * from the device id, public key and token; the key fingerprint; the six-digit session PIN; and
 * the guard that refuses pairing messages on other channels. Each QR call stores a fresh token in
 * the state's pairing_token slot, which accept_pairing_token then consumes; the tests read that
 * slot through pending_text. One test renders the SVG with external command-line tools and decodes
 * it back, so those tools must be on the path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>

#include "identity/crypto_state.hpp"
#include "identity/keys.hpp"
#include "identity/pairing.hpp"
#include "platform/network.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"

namespace calvenmoor {
namespace {

using std::chrono::seconds;
using testing::TempDir;

std::shared_ptr<CryptoState> make_state(const TempDir& dir) {
  SecretKey secret{};
  secret[0] = 42;
  return make_test_state(
      {.device_id = "pc-abcd", .session_pin = "123456", .secret_key = secret, .trusted_file = dir / "t.json"});
}

// Reads the pending token through the state's accessor and gives an empty string when none is
// pending.
std::string pending_text(CryptoState& state) {
  return state.pairing_token.read([](const auto& token) { return token ? token->text : std::string(); });
}

TEST(PairingToken, AcceptedOnceBeforeItsTimeRunsOut) {
  PendingPairingToken pending;
  MonotonicTime start{};
  EXPECT_FALSE(accept_pairing_token(pending, "anything", start)) << "nothing pending before the first QR";

  pending.set(PairingToken{"abcDEF==", start});
  EXPECT_FALSE(accept_pairing_token(pending, "abcDEF==", start + seconds(120)));
  EXPECT_TRUE(pending.copy().has_value()) << "a refused offer leaves the token pending";
  EXPECT_FALSE(accept_pairing_token(pending, "ABCDEF==", start + seconds(1))) << "case matters";
  EXPECT_FALSE(accept_pairing_token(pending, "abcDEF=", start + seconds(1)));
  // The token lives just under 120 seconds from its creation: 119.999 s is accepted, while 120 s
  // was refused above.
  EXPECT_TRUE(accept_pairing_token(pending, "abcDEF==", start + seconds(119) + std::chrono::milliseconds(999)));
  EXPECT_FALSE(pending.copy().has_value());
  EXPECT_FALSE(accept_pairing_token(pending, "abcDEF==", start + seconds(119))) << "one use only";
}

TEST(PairingQr, EachCallReplacesThePendingToken) {
  TempDir dir;
  auto state = make_state(dir);
  ASSERT_TRUE(get_pairing_qr(*state));
  std::string first = pending_text(*state);
  ASSERT_TRUE(get_pairing_qr(*state));
  std::string second = pending_text(*state);
  EXPECT_EQ(second.size(), 24u);
  EXPECT_TRUE(second.ends_with("=="));
  EXPECT_NE(first, second);
  EXPECT_FALSE(accept_pairing_token(state->pairing_token, first, monotonic_now()));
  EXPECT_TRUE(accept_pairing_token(state->pairing_token, second, monotonic_now()));
}

TEST(PairingQr, FingerprintIsUpperHexPairsOfTheKeyDigest) {
  TempDir dir;
  auto state = make_state(dir);
  auto qr = get_pairing_qr(*state).value();
  std::string fingerprint = qr["fingerprint"];
  // The fingerprint is 32 colon-separated pairs of upper-case hex digits, 95 characters in all.
  // The second call shows it does not change when a new token is drawn.
  EXPECT_THAT(fingerprint, ::testing::MatchesRegex("([0-9A-F]{2}:){31}[0-9A-F]{2}"));
  EXPECT_EQ(get_pairing_qr(*state).value()["fingerprint"], fingerprint);
  EXPECT_EQ(key_fingerprint(PublicKey{}).substr(0, 11), "66:68:7A:AD");  // SHA-256 of 32 zero bytes
  EXPECT_EQ(hex_upper_bytes(std::vector<std::uint8_t>{0x00, 0xAB, 0x0F}), "00AB0F");
}

TEST(PairingQr, PayloadKeysAreInAlphabeticalOrder) {
  PublicKey key{};
  EXPECT_EQ(pairing_payload_text("127.0.0.1", "pc-abcd", key, "tok=="),
            R"({"brokerUrl":"ws://127.0.0.1:8765","deviceId":"pc-abcd","publicKey":")" + encode_key(key) +
                R"(","token":"tok=="})");
}

// Runs a shell command and returns everything it wrote to standard output, read in 4096-byte
// chunks until fread returns 0. If the pipe cannot be opened the result is empty, so a missing
// tool shows up as a failed comparison rather than an error.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(PairingQr, CodeDecodesBackToThePayload) {
  TempDir dir;
  auto state = make_state(dir);
  auto qr = get_pairing_qr(*state).value();
  std::string svg = qr["qrSvg"];
  EXPECT_TRUE(svg.starts_with("<?xml"));
  EXPECT_THAT(svg, ::testing::HasSubstr(R"(fill="transparent")"));
  EXPECT_THAT(svg, ::testing::HasSubstr(R"(fill="#6ee7b7")"));
  std::ofstream(dir / "qr.svg") << svg;

  std::string png = (dir / "qr.png").string();
  run_command("rsvg-convert --background-color=white -o " + png + " " + (dir / "qr.svg").string());
  std::string decoded = run_command("zbarimg --quiet --raw " + png);
  while (!decoded.empty() && std::isspace(static_cast<unsigned char>(decoded.back()))) decoded.pop_back();

  // The expected payload uses the same address rule as the QR text, the default route or else
  // loopback, and the token stored by the get_pairing_qr call above.
  std::string address = default_route_ipv4().value_or("127.0.0.1");
  EXPECT_EQ(decoded, pairing_payload_text(address, "pc-abcd", state->public_key, pending_text(*state)));
}

TEST(PairingQr, PictureSizeFollowsTheModuleCount) {
  // Version 1 (21 modules) for a short text: (21 + 8) * 8 = 232 units.
  std::string svg = qr_svg("hi").value();
  EXPECT_THAT(svg, ::testing::HasSubstr(R"(width="232" height="232" viewBox="0 0 232 232")"));
  // A 4000-character text is more than a QR code can hold, so no SVG is produced.
  EXPECT_FALSE(qr_svg(std::string(4000, 'x')));
}

TEST(SessionPin, IsSixDigitsZeroPadded) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "000000"}, {7, "000007"}, {99'999, "099999"}, {1'000'000, "000000"},
      {4'294'967'295u, "967295"}, {123'456, "123456"},
  };
  // session_pin_from keeps the last six decimal digits and pads with zeros: 4,294,967,295 leaves
  // 967295, and 1,000,000 leaves 000000.
  for (const auto& [number, pin] : cases) EXPECT_EQ(session_pin_from(number), pin);
  EXPECT_THAT(draw_session_pin(), ::testing::MatchesRegex("[0-9]{6}"));
}

TEST(NonLocalPairingGuard, RejectsPairingShapedMessagesOnly) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"type":"HANDSHAKE"})", true},
      {R"({"otp":null})", true},
      {R"({"token":""})", true},
      {R"({"publicKey":"k","deviceId":"d"})", true},
      {R"( {"type":"READ_DIR","otp":1} )", true},
      {R"({"type":"handshake"})", false},
      {R"({"publicKey":"k"})", false},
      {R"({"deviceId":"d"})", false},
      {R"(["HANDSHAKE","otp"])", false},
      {R"({"type":"HANDSHAKE"} x)", false},
      {R"({"ciphertext":"c","nonce":"n"})", false},
      {std::string("\x00\x00\x00\x10{\"type\":\"HANDSHAKE\"}", 24), false},
      {"\xFF{}", false},
  };
  // From the table, a message counts as pairing if it has an exact, case-sensitive type HANDSHAKE,
  // any otp or token key whatever its value, or publicKey together with deviceId. Surrounding
  // spaces are allowed. Arrays, trailing text, binary framing and invalid bytes are let through.
  for (const auto& [message, rejected] : cases) {
    auto result = reject_non_local_pairing(message);
    EXPECT_EQ(result.has_value(), rejected) << message;
    if (result) {
      EXPECT_EQ(*result, "REJECTED: pairing token received on non-local channel (expected port 8765 listener)");
      EXPECT_EQ(result->size(), 83u);
    }
  }
}

}  // namespace
}  // namespace calvenmoor
