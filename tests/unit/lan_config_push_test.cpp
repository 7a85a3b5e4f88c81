/*
 * Tests the CONFIG message that tells phones which folders are shared, and its push to connected
 * devices. A state with two shared folders yields a compact JSON text with sorted keys.
 * push_config_to_peers encrypts that text separately for each device that is both in the pinned
 * peer map and in the connected map, and writes each envelope to that device's message queue. The
 * queue test runs the push to completion first, then drains each receiver with a short poll.
 */
#include "lan/config_push.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "identity/keys.hpp"
#include "wire/envelope.hpp"
#include "support/test_state.hpp"
#include "util/spawn.hpp"

namespace calvenmoor {
namespace {

SecretKey key_of(std::uint8_t seed) {
  SecretKey key{};
  key.fill(seed);
  return key;
}

std::shared_ptr<CryptoState> make_state() {
  return make_test_state({.device_id = "pc-test",
                          .session_pin = "123456",
                          .secret_key = key_of(1),
                          .trusted_file = std::filesystem::temp_directory_path() / "unused.json",
                          .shared_folders = {"/srv/a", "/srv/b"}});
}

// Opens an envelope text with the phone's secret key and the PC's public key.
std::string open_as(const std::string& envelope_text, const SecretKey& phone, const PublicKey& pc) {
  auto envelope = EncryptedEnvelope::from_json(Json::parse(envelope_text));
  auto key = box_key(phone, pc);
  auto plain = decrypt_message(*key, envelope->nonce, envelope->ciphertext);
  // A failed decryption returns its error text with a prefix instead of throwing, so a wrong key
  // shows up as a plain mismatch in EXPECT_EQ.
  return plain ? *plain : "unopenable: " + plain.error();
}

TEST(ConfigPush, MessageKeysAreSortedAndCompact) {
  auto state = make_state();
  EXPECT_EQ(config_message_text(*state), R"({"shareEntirePc":false,"sharedFolders":["/srv/a","/srv/b"],"type":"CONFIG"})");
}

TEST(ConfigPush, EachConnectedPinnedDeviceGetsItsOwnCopy) {
  boost::asio::io_context io;
  auto state = make_state();
  // Phones 2 and 3 are pinned and connected; 4 is connected but not pinned; 5 pinned only.
  auto [to2, from2] = MessageQueue::create(io.get_executor(), 100);
  auto [to3, from3] = MessageQueue::create(io.get_executor(), 100);
  auto [to4, from4] = MessageQueue::create(io.get_executor(), 100);
  state->peers.write([](PeerMap& peers) {
    for (std::uint8_t seed : {2, 3, 5}) peers["phone-" + std::to_string(seed)] = derive_public_key(key_of(seed));
  });
  state->connected_peers.write([&](ConnectedPeers& map) {
    map["phone-2"] = to2;
    map["phone-3"] = to3;
    map["phone-4"] = to4;
  });
  spawn_task(io, push_config_to_peers(state), "config push");
  io.run();

  auto take = [&](MessageQueue::Receiver& receiver) -> std::optional<ChannelMessage> {
    std::optional<ChannelMessage> got;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { got = co_await receiver.receive(); },
                          boost::asio::detached);
    // run() stopped once the push was done, so the context must be restarted before poll() can run
    // the receive. poll runs only ready work, so got stays empty unless a message or the queue's
    // end is already there.
    io.restart();
    io.poll();
    return got;
  };
  const std::string expected = config_message_text(*state);
  auto m2 = take(from2);
  auto m3 = take(from3);
  ASSERT_TRUE(m2 && m3);
  EXPECT_EQ(open_as(m2->payload, key_of(2), state->public_key), expected);
  EXPECT_EQ(open_as(m3->payload, key_of(3), state->public_key), expected);
  // The copy for phone 2 is boxed for phone 2's key alone, so phone 3's secret cannot open it.
  EXPECT_NE(open_as(m2->payload, key_of(3), state->public_key), expected);
  EXPECT_EQ(Json::parse(m2->payload).count("publicKey"), 0u);
  // Once its senders are gone, the unpinned device's queue ends without a message.
  state->connected_peers.write([](ConnectedPeers& map) { map.clear(); });
  to4 = MessageSender{};
  EXPECT_FALSE(take(from4));
}

}  // namespace
}  // namespace calvenmoor
