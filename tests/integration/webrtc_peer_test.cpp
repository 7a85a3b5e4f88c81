// A phone made of a second webrtcbin in the same process, over the namespace's own interfaces
// with no STUN server: it offers, opens the data channel and sends a sealed READ_DIR; the PC's
// peer connection answers and replies through the outbound sender.
#include <sodium.h>

#include <chrono>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity/sealing.hpp"
#include "support/eventually.hpp"
#include "support/phone_replies.hpp"
#include "support/temp_dir.hpp"
#include "support/webrtc_loopback.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
using ::testing::Contains;

TEST(WebRtcPeerTest, PhoneOffersOpensTheChannelAndGetsASealedListing) {
  ASSERT_GE(sodium_init(), 0);
  testing::TempDir dir;
  dir.write_file("share/hello.txt", "hi");
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  set_print_observer([&](bool, std::string_view text) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(text);
  });
  auto printed = [&] {
    std::lock_guard lock(lines_mutex);
    return lines;
  };

  {
    testing::WebRtcLoopback link(dir / "share", dir / "trusted.json");
    auto& phone = link.phone();
    ASSERT_TRUE(link.connect(60s));
    for (const auto& message : link.relayed()) {
      if (message["type"] == "answer") EXPECT_EQ(message["roomId"], "004217");
      if (message["type"] == "ice-candidate") EXPECT_TRUE(message["candidate"]["sdpMid"].is_string());
    }
    EXPECT_THAT(printed(), Contains("Received WebRTC offer"));
    EXPECT_THAT(printed(), Contains(::testing::StartsWith("New DataChannel files ")));

    const BoxKey key = link.phone_key();
    phone.send_text(*seal_to_envelope_text(key, R"({"action":"READ_DIR","path":""})"));
    ASSERT_TRUE(eventually([&] {
      auto got = phone.received();
      return !got.empty() && got.back() == R"({"type":"CHUNK_END"})";
    }));
    auto texts = testing::framed_texts(phone.received());
    ASSERT_EQ(texts.size(), 1u);
    auto envelope = EncryptedEnvelope::from_json(Json::parse(texts[0]));
    ASSERT_TRUE(envelope);
    auto reply = Json::parse(*decrypt_message(key, envelope->nonce, envelope->ciphertext));
    EXPECT_EQ(reply["status"], "SUCCESS");
    ASSERT_EQ(reply["files"].size(), 1u);
    EXPECT_EQ(reply["files"][0]["name"], "hello.txt");
    EXPECT_THAT(printed(), Contains("Peer Connection State has changed: connected"));

    // A download: full-size chunk frames go out whole as binary messages.
    const std::string content = std::string(600'000, 'd');
    dir.write_file("share/big.bin", content);
    phone.send_text(*seal_to_envelope_text(key, R"({"action":"DOWNLOAD_FILE","path":"big.bin"})"));
    std::optional<testing::Download> download;
    ASSERT_TRUE(eventually([&] { return (download = testing::complete_download(phone.received_binary())).has_value(); },
                           60s));
    ASSERT_EQ(download->headers.size(), 2u);
    EXPECT_EQ(download->headers[1]["chunkIndex"], 1);
    EXPECT_TRUE(download->bytes == content);

    // Teardown: every queue's producers go while the runtime still runs.
    EXPECT_TRUE(link.stop());
  }
  set_print_observer({});
}

}  // namespace
}  // namespace calvenmoor
