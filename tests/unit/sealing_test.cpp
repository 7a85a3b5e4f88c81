/*
 * Tests the box sealing used for peer messages, checked against libsodium. A BoxKey comes from one
 * side's secret key and the other side's public key. encrypt_message seals text under a fresh
 * random nonce and returns nonce and ciphertext as base64 strings, which decrypt_message takes
 * back. The fixture makes two Curve25519 key pairs, pc and phone, and derives key from pc's secret
 * and phone's public key. The phone's side is played with crypto_box directly, which shows both
 * ends share that key. Later tests cover error order, tampering, low-order keys and the JSON
 * envelope text.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "identity/base64.hpp"
#include "identity/keys.hpp"
#include "identity/sealing.hpp"
#include "wire/envelope.hpp"

namespace calvenmoor {
namespace {

// One Curve25519 key pair; both arrays start zeroed and are filled by make_key_pair.
struct KeyPair {
  SecretKey secret{};
  PublicKey public_key{};
};

KeyPair make_key_pair() {
  KeyPair pair;
  // crypto_box_keypair takes the public key first, then the secret key.
  crypto_box_keypair(pair.public_key.data(), pair.secret.data());
  return pair;
}

class Sealing : public ::testing::Test {
 protected:
  KeyPair pc = make_key_pair();
  KeyPair phone = make_key_pair();
  // value() throws if derivation fails, so a broken box_key aborts every test of the fixture at
  // construction.
  BoxKey key = box_key(pc.secret, phone.public_key).value();
};

TEST_F(Sealing, RoundTripsAndUsesFreshNonces) {
  auto first = encrypt_message(key, "hello").value();
  auto second = encrypt_message(key, "hello").value();
  // A 24-byte nonce becomes 32 base64 characters with no padding, so this size pins the nonce
  // length as well as the encoding.
  EXPECT_EQ(first.nonce.size(), 32u);
  EXPECT_NE(first.nonce, second.nonce);
  // The same plaintext under the same key differs only because each nonce is drawn fresh.
  EXPECT_NE(first.ciphertext, second.ciphertext);
  EXPECT_EQ(decrypt_message(key, first.nonce, first.ciphertext).value(), "hello");
}

TEST_F(Sealing, EmptyPlaintextSealsToTheTagAlone) {
  auto sealed = encrypt_message(key, "").value();
  // Only the 16-byte authentication tag is left, and 16 bytes are 24 base64 characters with two
  // padding signs.
  EXPECT_EQ(sealed.ciphertext.size(), 24u);
  EXPECT_EQ(decrypt_message(key, sealed.nonce, sealed.ciphertext).value(), "");
}

TEST_F(Sealing, BothEndsDeriveTheSameKey) {
  // Sealed by the PC, opened by the phone with libsodium's own box.
  auto sealed = encrypt_message(key, "to the phone").value();
  auto nonce = base64_decode(sealed.nonce).value();
  auto box = base64_decode(sealed.ciphertext).value();
  // The opened text is the box minus its MAC bytes, so the buffer fits the plaintext exactly.
  std::string opened(box.size() - crypto_box_MACBYTES, '\0');
  // The phone opens with pc's public key and its own secret key, the mirror of the pair that made
  // key.
  ASSERT_EQ(crypto_box_open_easy(reinterpret_cast<unsigned char*>(opened.data()),
                                 reinterpret_cast<const unsigned char*>(box.data()), box.size(),
                                 reinterpret_cast<const unsigned char*>(nonce.data()), pc.public_key.data(),
                                 phone.secret.data()),
            0);
  EXPECT_EQ(opened, "to the phone");

  // Sealed by the phone, opened by the PC.
  std::string message = "to the pc";
  unsigned char phone_nonce[crypto_box_NONCEBYTES];
  randombytes_buf(phone_nonce, sizeof phone_nonce);
  std::string reply(message.size() + crypto_box_MACBYTES, '\0');
  ASSERT_EQ(crypto_box_easy(reinterpret_cast<unsigned char*>(reply.data()),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size(), phone_nonce,
                            pc.public_key.data(), phone.secret.data()),
            0);
  // The phone's raw nonce and box are base64-encoded here because decrypt_message only accepts the
  // text form.
  auto plain = decrypt_message(key, base64_encode({reinterpret_cast<char*>(phone_nonce), sizeof phone_nonce}),
                               base64_encode(reply));
  EXPECT_EQ(plain.value(), message);
}

TEST_F(Sealing, DecryptReportsTheFirstFailureInOrder) {
  auto sealed = encrypt_message(key, "payload").value();
  std::string short_nonce = base64_encode(std::string(16, 'n'));
  std::string short_box = base64_encode(std::string(15, 'c'));
  struct Case {
    std::string nonce, ciphertext, error;
  };
  // The checks run as nonce base64, then ciphertext base64, then nonce length, then
  // authentication. The 31-character nonce fails before the invalid ciphertext is looked at. The
  // 16-byte nonce is valid base64, yet the bad ciphertext is reported before its wrong length. The
  // 15-byte box decodes and has a good nonce but is shorter than the tag.
  const Case cases[] = {
      {sealed.nonce.substr(0, 31), "!!!!", "Bad nonce base64: Invalid padding"},
      {sealed.nonce + "\n", sealed.ciphertext, "Bad nonce base64: Invalid symbol 10, offset 32."},
      {sealed.nonce, "QUFBA", "Bad ciphertext base64: Invalid input length: 5"},
      {short_nonce, "@@@@", "Bad ciphertext base64: Invalid symbol 64, offset 0."},
      {short_nonce, sealed.ciphertext, "Nonce must be 24 bytes, got 16"},
      {sealed.nonce, short_box, "Decryption failed: aead::Error"},
  };
  for (const auto& c : cases) {
    auto result = decrypt_message(key, c.nonce, c.ciphertext);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(Sealing, AnyFlippedBitFailsAuthentication) {
  auto sealed = encrypt_message(key, "sixteen+ bytes of text").value();
  auto nonce = base64_decode(sealed.nonce).value();
  auto box = base64_decode(sealed.ciphertext).value();
  // The step of 7 bits is below 8, so each byte gets at least one flip. Because 7 and 8 share no
  // factor, every bit position within a byte comes up. For example, bits 0, 7, 14 and 21 land in
  // bytes 0, 0, 1 and 2.
  auto flip_each = [&](std::string bytes, bool is_nonce) {
    for (std::size_t bit = 0; bit < bytes.size() * 8; bit += 7) {
      std::string changed = bytes;
      changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
      auto n = is_nonce ? base64_encode(changed) : sealed.nonce;
      auto c = is_nonce ? sealed.ciphertext : base64_encode(changed);
      auto result = decrypt_message(key, n, c);
      ASSERT_FALSE(result) << (is_nonce ? "nonce" : "box") << " bit " << bit;
      EXPECT_EQ(result.error(), "Decryption failed: aead::Error");
    }
  };
  flip_each(nonce, true);
  // The 22-character text seals to a 38-byte box: a 16-byte tag and then 22 bytes of ciphertext.
  flip_each(box, false);  // tag (first 16 bytes) and ciphertext
}

TEST_F(Sealing, LowOrderPeerKeysAreRefused) {
  PublicKey zero{};
  PublicKey one{};
  one[0] = 1;
  // box_key refuses both small-order points, so no shared key is derived from a peer key that
  // would fix its value.
  EXPECT_FALSE(box_key(pc.secret, zero));
  EXPECT_FALSE(box_key(pc.secret, one));
}

TEST_F(Sealing, EnvelopeTextHasSortedKeys) {
  const std::string sealed = "\x09\x24";  // base64 "CSQ="
  Nonce nonce{};
  nonce[23] = 1;
  // The text is filled in place; the old contents must be replaced, not appended to.
  std::string text = "left over";
  write_envelope_text(sealed, nonce, std::nullopt, text);
  EXPECT_EQ(text, R"({"ciphertext":"CSQ=","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB"})");
  // publicKey is written only when a value is passed, and it sorts after nonce.
  write_envelope_text(sealed, nonce, std::string("PK"), text);
  EXPECT_EQ(text, R"({"ciphertext":"CSQ=","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB","publicKey":"PK"})");
}

TEST_F(Sealing, SealedEnvelopeTextOpensWithTheSameKey) {
  auto text = seal_to_envelope_text(key, "hello", std::string("PK")).value();
  auto envelope = EncryptedEnvelope::from_json(Json::parse(text));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(decrypt_message(key, envelope->nonce, envelope->ciphertext).value(), "hello");
  // The public key passed in is carried into the envelope as it stands.
  EXPECT_EQ(Json::parse(text).at("publicKey"), "PK");
}

// Text in blocks seals to the envelope write_envelope_text writes for its sealed bytes, and
// opens to the blocks joined.
TEST_F(Sealing, BlocksSealToTheEnvelopeOfTheirJoinedText) {
  // Covers an empty list, a single empty block, empty blocks between others, and blocks of several
  // kilobytes mixed with one-byte ones.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"hello"},
      {"he", "", "llo"},
      {std::string(5000, 'a'), "b", std::string(70'000, 'c'), "dd"},
  };
  for (const auto& blocks : cases) {
    std::string joined;
    for (const auto& block : blocks) joined += block;
    const std::string text = seal_blocks_to_envelope_text(key, blocks).value();
    auto envelope = EncryptedEnvelope::from_json(Json::parse(text));
    ASSERT_TRUE(envelope) << text;
    EXPECT_EQ(decrypt_message(key, envelope->nonce, envelope->ciphertext).value(), joined);
    const std::string nonce_bytes = base64_decode(envelope->nonce).value();
    Nonce nonce{};
    ASSERT_EQ(nonce_bytes.size(), nonce.size());
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
    std::string expected;
    // The expected text is rebuilt from the envelope's own nonce and sealed bytes. Since the nonce
    // is random, only this comparison can check the exact text produced.
    write_envelope_text(base64_decode(envelope->ciphertext).value(), nonce, std::nullopt, expected);
    EXPECT_EQ(text, expected) << joined.size();
  }
}

}  // namespace
}  // namespace calvenmoor
