// The LAN handshake over real sockets: pairing with the one-time token, trusted devices,
// refusals and malformed requests.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "identity/base64.hpp"
#include "identity/config.hpp"
#include "identity/trusted_devices.hpp"
#include "lan_fixture.hpp"
#include "platform/atomic_file.hpp"
#include "util/clock.hpp"

namespace calvenmoor::testing {
namespace {

// The plain, unsealed refusal sent for a missing or wrong token; a pinned-key conflict gets
// kKeyMismatch instead.
const std::string kAuthChallenge = R"({"message":"AUTH_CHALLENGE","type":"ERROR"})";
const std::string kKeyMismatch = R"({"message":"KEY_MISMATCH","type":"ERROR"})";

// A successful pairing consumes the token, so this turns false; refusals leave it true.
bool token_pending(CryptoState& state) {
  return state.pairing_token.read([](const auto& token) { return token.has_value(); });
}

class LanHandshakeTest : public LanDaemonTest {};

TEST_F(LanHandshakeTest, NewDeviceWithTokenIsPairedPinnedSavedAndAnsweredInOrder) {
  auto phone = connect("phone-a");
  // Sends the token right after drawing it, so its age is near zero.
  phone->send_handshake(draw_token());

  // The order matters: the acknowledgement comes first, then the configuration.
  auto ack = phone->read();
  auto config = phone->read();
  ASSERT_TRUE(ack && config);
  for (const auto* message : {&*ack, &*config}) {
    Json envelope = Json::parse(message->payload);
    EXPECT_EQ(envelope.at("publicKey"), encode_key(state_->public_key));
    // Each envelope carries exactly three fields, one of them the daemon's public key; the rest is
    // sealed and opened by the phone.
    EXPECT_EQ(envelope.size(), 3u);
  }
  EXPECT_EQ(phone->open_envelope(ack->payload).dump(), R"({"status":"SUCCESS","type":"HANDSHAKE_ACK"})");
  Json opened_config = phone->open_envelope(config->payload);
  EXPECT_EQ(opened_config, Json({{"shareEntirePc", false}, {"sharedFolders", {shared_.string()}}, {"type", "CONFIG"}}));

  EXPECT_TRUE(printed("🔑 Multi-device handshake: [phone-a] paired"));
  EXPECT_EQ(pinned_key(*state_, "phone-a"), phone->public_key());
  EXPECT_TRUE(is_trusted_device(state_->trusted_store, "phone-a").value());
  EXPECT_TRUE(is_connected("phone-a"));
  EXPECT_FALSE(token_pending(*state_));
  // The pinned key must also reach the saved config file, not only memory.
  auto saved = parse_saved_config(*read_whole_file(config_path()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->peers.at("phone-a"), encode_key(phone->public_key()));
}

TEST_F(LanHandshakeTest, TokenIsGoodForOneHandshakeOnly) {
  const std::string token = draw_token();
  auto first = connect("phone-a");
  ASSERT_TRUE(first->pair(token));
  auto second = connect("phone-b");
  // The token is already used up by phone-a, so this valid-looking text is refused like a wrong
  // one.
  second->send_handshake(token);
  EXPECT_EQ(second->read()->payload, kAuthChallenge);
  EXPECT_TRUE(printed("🔒 Security warning: invalid or expired pairing token for: phone-b"));
  EXPECT_FALSE(is_connected("phone-b"));
  EXPECT_FALSE(pinned_key(*state_, "phone-b"));
  EXPECT_FALSE(is_trusted_device(state_->trusted_store, "phone-b").value());
}

TEST_F(LanHandshakeTest, TokenAgeIsCountedInWholeSecondsBelow120) {
  const MonotonicTime drawn = monotonic_now();
  struct Case {
    std::chrono::milliseconds age;
    bool accepted;
  };
  // 119,999 ms counts as 119 whole seconds and is accepted; 120 s is not below 120, and 500 s is
  // far past it.
  for (Case c : {Case{std::chrono::milliseconds(119'999), true}, Case{std::chrono::seconds(120), false},
                 Case{std::chrono::seconds(500), false}}) {
    SCOPED_TRACE(c.age.count());
    const std::string token = draw_token(drawn);
    // The fake clock moves time forward without waiting; a fresh token is drawn for each case, so
    // the cases stay independent.
    set_monotonic_clock([&] { return drawn + c.age; });
    auto phone = connect("phone-" + std::to_string(c.age.count()));
    if (c.accepted) {
      EXPECT_TRUE(phone->pair(token));
    } else {
      phone->send_handshake(token);
      EXPECT_EQ(phone->read()->payload, kAuthChallenge);
      // An expired attempt leaves the token pending; only a successful pairing clears it.
      EXPECT_TRUE(token_pending(*state_));  // a late attempt does not use it up
    }
  }
}

TEST_F(LanHandshakeTest, WrongTokensAreRefusedAndLeaveTheRightOnePending) {
  const std::string token = draw_token();
  std::string other_case = token;
  // Flips the case of each letter, so the comparison must be case-sensitive for this to be
  // refused.
  for (char& ch : other_case) ch = std::isupper(ch) ? std::tolower(ch) : std::toupper(ch);
  auto phone = connect("phone-a");
  for (const std::optional<std::string>& wrong : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional(other_case), std::optional(token + "x")}) {
    // Covers a missing otp, an empty one, the wrong case and one extra trailing character; the
    // same connection stays open through every refusal.
    phone->send_handshake(wrong);
    EXPECT_EQ(phone->read()->payload, kAuthChallenge);
  }
  // "otp" that is not a string counts as empty.
  phone->send_text(Json({{"type", "HANDSHAKE"}, {"deviceId", "phone-a"}, {"publicKey", encode_key(phone->public_key())},
                         {"otp", 7}})
                       .dump());
  EXPECT_EQ(phone->read()->payload, kAuthChallenge);
  EXPECT_FALSE(is_connected("phone-a"));
  // After all the refusals the untouched token still pairs the same connection.
  EXPECT_TRUE(phone->pair(token));
}

TEST_F(LanHandshakeTest, TrustedDeviceWithItsPinnedKeyNeedsNoTokenAndLeavesOneUntouched) {
  auto phone = paired_phone("phone-a");
  const SecretKey secret = phone->secret_key();
  phone->close();
  // A pending token that the trusted reconnect must not consume.
  draw_token();

  auto again = connect("phone-a");
  again->use_secret_key(secret);
  // No token at all: the pinned key alone admits the device.
  EXPECT_TRUE(again->pair(std::nullopt));
  EXPECT_TRUE(token_pending(*state_));
}

TEST_F(LanHandshakeTest, TrustedDeviceWithAnotherKeyGetsKeyMismatchAndKeepsItsPin) {
  auto phone = paired_phone("phone-a");
  const PublicKey original = phone->public_key();
  auto impostor = connect("phone-a");
  // The connection stays open after the mismatch; next_is_pong below checks that no further
  // message was queued.
  impostor->send_handshake(draw_token());  // even a valid token does not replace a pinned key
  EXPECT_EQ(impostor->read()->payload, kKeyMismatch);
  auto all = lines();
  EXPECT_TRUE(std::ranges::any_of(all, [](const PrintedLine& line) {
    return line.to_stderr && line.text == "🔒 Security warning: public key mismatch for paired peer: phone-a";
  }));
  EXPECT_EQ(pinned_key(*state_, "phone-a"), original);
  EXPECT_TRUE(is_trusted_device(state_->trusted_store, "phone-a").value());
  EXPECT_TRUE(token_pending(*state_));
  EXPECT_TRUE(impostor->next_is_pong());
}

TEST_F(LanHandshakeTest, TrustedDeviceWithoutPinnedKeyPairsLikeANewOne) {
  add_trusted_device(state_->trusted_store, "phone-a");
  auto phone = connect("phone-a");
  // Without a pinned key the trusted-device entry is not enough, so a handshake without a token is
  // refused.
  phone->send_handshake();
  EXPECT_EQ(phone->read()->payload, kAuthChallenge);
  EXPECT_TRUE(phone->pair(draw_token()));
}

TEST_F(LanHandshakeTest, TrustedDevicesThatCannotBeReadLeaveTheHandshakeUnansweredWithoutATokenRefusal) {
  auto phone = paired_phone("phone-a");
  const SecretKey secret = phone->secret_key();
  phone->close();
  const auto file = state_->trusted_store.file();
  const std::string saved = read_whole_file(file).value();
  // A link to itself: the open fails (not the content), as a permission or I/O error would.
  std::filesystem::remove(file);
  // A symlink pointing at its own name makes open fail with ELOOP, which stands in for any read
  // error on the trusted store.
  std::filesystem::create_symlink(file.filename(), file);
  const std::string token = draw_token();

  auto again = connect("phone-a");
  again->use_secret_key(secret);
  again->send_handshake(token);
  // Nothing is sent back: neither the acknowledgement nor kAuthChallenge.
  EXPECT_TRUE(again->next_is_pong()) << "no answer";
  EXPECT_TRUE(wait_for_line("🔒 Handshake of phone-a left unanswered: Cannot read " + file.string() +
                            ": open: Too many levels of symbolic links"));
  EXPECT_FALSE(printed("🔒 Security warning: invalid or expired pairing token for: phone-a"));
  EXPECT_TRUE(token_pending(*state_)) << "the token is not used up";
  EXPECT_FALSE(is_connected("phone-a"));
  EXPECT_TRUE(std::filesystem::is_symlink(file)) << "nothing was written over it";

  std::filesystem::remove(file);
  // With the store restored, the same connection pairs through the pinned key, without a new
  // connect.
  ASSERT_TRUE(write_file_atomically(file, saved, 0644));
  EXPECT_TRUE(again->pair(std::nullopt));
}

// The requests are missing or have the wrong type of deviceId or publicKey, keys of the wrong
// length, or a low-order key; each is dropped silently, even with a valid token.
TEST_F(LanHandshakeTest, MalformedHandshakesGetNoAnswerAndChangeNothing) {
  const std::string token = draw_token();
  auto phone = connect("phone-a");
  const std::string good_key = encode_key(phone->public_key());
  // 40 base64 characters encode 30 bytes and "AA==" adds one, giving 31.
  const std::string key31 = good_key.substr(0, 40) + "AA==";  // 31 bytes
  // One byte longer than a 32-byte key; the substr(0, 43) case below drops the padding and is
  // malformed base64.
  std::string bytes33(33, '\x01');
  const std::vector<Json> requests = {
      {{"type", "HANDSHAKE"}, {"publicKey", good_key}, {"otp", token}},
      {{"type", "HANDSHAKE"}, {"deviceId", "phone-a"}, {"otp", token}},
      {{"type", "HANDSHAKE"}, {"deviceId", 42}, {"publicKey", good_key}, {"otp", token}},
      {{"type", "HANDSHAKE"}, {"deviceId", "phone-a"}, {"publicKey", nullptr}, {"otp", token}},
      {{"type", "HANDSHAKE"}, {"deviceId", "phone-a"}, {"publicKey", key31}, {"otp", token}},
      {{"type", "HANDSHAKE"}, {"deviceId", "phone-a"}, {"publicKey", base64_encode(bytes33)}, {"otp", token}},
      {{"type", "HANDSHAKE"}, {"deviceId", "phone-a"}, {"publicKey", good_key.substr(0, 43)}, {"otp", token}},
      // A key of low order (all zeros) would give a shared secret anyone can compute.
      {{"type", "HANDSHAKE"}, {"deviceId", "phone-a"}, {"publicKey", base64_encode(std::string(32, '\0'))},
       {"otp", token}},
  };
  const auto lines_before = lines().size();
  for (const Json& request : requests) {
    SCOPED_TRACE(request.dump());
    phone->send_text(request.dump());
    // A pong means the daemon answered the ping and sent nothing for the bad request.
    EXPECT_TRUE(phone->next_is_pong());
  }
  // Malformed requests print nothing, unlike refusals.
  EXPECT_EQ(lines().size(), lines_before);
  EXPECT_TRUE(token_pending(*state_));
  EXPECT_FALSE(is_connected("phone-a"));
  EXPECT_FALSE(is_trusted_device(state_->trusted_store, "phone-a").value());
}

TEST_F(LanHandshakeTest, OneTokenOnTwoConnectionsAtOnceIsAcceptedExactlyOnce) {
  for (int round = 0; round < 10; ++round) {
    const std::string token = draw_token();
    auto a = connect("race-a-" + std::to_string(round));
    auto b = connect("race-b-" + std::to_string(round));
    // Both handshakes race on separate threads; ten rounds make an unguarded check-then-consume
    // likely to let both through.
    std::thread other([&] { b->send_handshake(token); });
    a->send_handshake(token);
    other.join();
    int accepted = 0;
    for (Phone* phone : {a.get(), b.get()}) {
      auto answer = phone->read();
      ASSERT_TRUE(answer);
      // The loser is refused with the plain challenge; the winner gets a sealed acknowledgement.
      if (answer->payload == kAuthChallenge) continue;
      ++accepted;
      EXPECT_EQ(phone->open_envelope(answer->payload).value("type", ""), "HANDSHAKE_ACK");
    }
    EXPECT_EQ(accepted, 1) << "round " << round;
  }
}

TEST_F(LanHandshakeTest, LaterHandshakeRebindsTheConnectionAndARefusalKeepsIt) {
  auto phone = paired_phone("phone-a");
  phone->send_handshake();  // trusted with its pinned key: accepted again without a token
  EXPECT_EQ(phone->read_sealed().value("type", ""), "HANDSHAKE_ACK");
  EXPECT_EQ(phone->read_sealed().value("type", ""), "CONFIG");

  // The same key under another device id has no token and no pin, so it is refused, and the
  // connection stays bound to phone-a.
  auto other_id = Json({{"type", "HANDSHAKE"}, {"deviceId", "phone-b"}, {"publicKey", encode_key(phone->public_key())}});
  phone->send_text(other_id.dump());
  EXPECT_EQ(phone->read()->payload, kAuthChallenge);
  EXPECT_TRUE(is_connected("phone-a"));

  // With a fresh token the same request pairs phone-b and rebinds the open connection.
  other_id["otp"] = draw_token();
  phone->send_text(other_id.dump());
  EXPECT_EQ(phone->read_sealed().value("type", ""), "HANDSHAKE_ACK");
  EXPECT_EQ(phone->read_sealed().value("type", ""), "CONFIG");
  EXPECT_TRUE(is_connected("phone-b"));
}

// Strangers at four other addresses keep sending refused handshakes on connections they keep
// open, while a paired phone comes back: it is accepted at once, the strangers' connections
// stay open and answered, and their lines are summed up: each refusal is either printed or
// counted in a later line, and far fewer lines are printed than refusals answered.
TEST_F(LanHandshakeTest, PairedPhoneGetsInDuringAFloodOfRefusedHandshakesWhoseLinesAreSummedUp) {
  // Paired before the flood, so the reconnect below needs no token.
  auto phone = paired_phone("phone-a");
  std::atomic<bool> stop{false};
  std::atomic<int> refusals{0};
  std::atomic<int> other_answers{0};
  std::vector<std::thread> strangers;
  for (unsigned source = 0; source < 4; ++source) {
    for (int c = 0; c < 4; ++c) {
      strangers.emplace_back([&, source, c] {
        const auto from = boost::asio::ip::make_address_v4(0x7F000002 + source);
        Phone stranger(endpoint_, "stranger-" + std::to_string(source) + "-" + std::to_string(c), state_->public_key,
                       from);
        while (!stop) {
          stranger.send_handshake("not the token");
          auto answer = stranger.read();
          // Any other answer, or none, ends that stranger and is counted; the test expects no such
          // case.
          if (answer && answer->payload == kAuthChallenge) {
            ++refusals;
          } else {
            ++other_answers;
            return;
          }
        }
      });
    }
  }
  // Waits until the flood is well underway before the paired phone comes back.
  ASSERT_TRUE(eventually([&] { return refusals >= 100; })) << refusals << " refusals";

  auto again = connect("phone-a");
  again->use_secret_key(phone->secret_key());
  // Must succeed while the strangers are still sending.
  EXPECT_TRUE(again->pair());
  stop = true;
  for (auto& stranger : strangers) stranger.join();
  EXPECT_EQ(other_answers, 0);

  const std::string refused_line = "🔒 Security warning: invalid or expired pairing token for: stranger-";
  const std::regex count_line(
      "🔒 Security warning: invalid or expired pairing token for ([0-9]+) more handshakes in the last second");
  // Adds up the refusals printed in full and the counts in the summary lines.
  auto summed = [&] {
    int printed_whole = 0;
    int counted = 0;
    for (const auto& line : lines()) {
      std::smatch match;
      if (line.text.starts_with(refused_line)) ++printed_whole;
      if (std::regex_match(line.text, match, count_line)) counted += std::stoi(match[1]);
    }
    return std::pair{printed_whole, counted};
  };
  EXPECT_TRUE(eventually([&] {
    auto [whole, counted] = summed();
    // Summary lines can appear after the flood stops, hence the polling.
    return whole + counted == refusals;
  })) << summed().first << " + " << summed().second << " lines for " << refusals << " refusals";
  // Fewer than one refusal in ten may be printed in full; the rest must be summed up.
  EXPECT_LT(summed().first * 10, refusals.load());
}

}  // namespace
}  // namespace calvenmoor::testing
