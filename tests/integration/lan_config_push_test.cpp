// The configuration push to phones connected on the LAN.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lan/config_push.hpp"
#include "lan_fixture.hpp"

namespace calvenmoor::testing {
namespace {

class LanConfigPushTest : public LanDaemonTest {
 protected:
  // Runs the push on the daemon's executor and blocks until it completes, so the reads that follow
  // see the pushed message.
  void push_config() {
    boost::asio::co_spawn(runtime_->executor(), push_config_to_peers(state_), boost::asio::use_future).get();
  }
};

TEST_F(LanConfigPushTest, EachPairedPhoneOpensOnlyItsOwnCopy) {
  auto a = paired_phone("phone-a");
  auto b = paired_phone("phone-b");
  state_->shared_folders.set({shared_, root_ / "second"});
  state_->share_entire_pc.set(true);
  push_config();
  auto to_a = a->read();
  auto to_b = b->read();
  ASSERT_TRUE(to_a && to_b);
  const Json expected = {{"shareEntirePc", true},
                         {"sharedFolders", {shared_.string(), (root_ / "second").string()}},
                         {"type", "CONFIG"}};
  // Both phones receive the same configuration, each sealed for its own key.
  EXPECT_EQ(a->open_envelope(to_a->payload), expected);
  EXPECT_EQ(b->open_envelope(to_b->payload), expected);
  // The envelope has exactly two members, so no public key is sent with it.
  EXPECT_EQ(Json::parse(to_a->payload).size(), 2u);  // {"ciphertext","nonce"}, no "publicKey"
  // A phone cannot open another phone's copy.
  EXPECT_THROW(b->open_envelope(to_a->payload), std::exception);
  EXPECT_THROW(a->open_envelope(to_b->payload), std::exception);
}

TEST_F(LanConfigPushTest, RevokedAndUnpairedConnectionsGetNothing) {
  auto kept = paired_phone("phone-a");
  auto revoked = paired_phone("phone-b");
  auto stranger = connect("phone-c");
  // Only the peer entry is erased, and that connection stays open.
  state_->peers.write([](PeerMap& peers) { peers.erase("phone-b"); });
  push_config();
  EXPECT_EQ(kept->read_sealed().at("type"), "CONFIG");
  // The PONG arriving as the next message shows the push skipped the revoked connection and the
  // unpaired connection.
  EXPECT_TRUE(revoked->next_is_pong());
  EXPECT_TRUE(stranger->next_is_pong());
}


}  // namespace
}  // namespace calvenmoor::testing
