// A phone made of a second webrtcbin in the same process, over the namespace's own interfaces
// with no STUN server: it offers, opens the data channel and sends a sealed READ_DIR; the PC's
// peer connection answers and replies through the outbound sender.
#include <sodium.h>

#include <chrono>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/chunk_frame.hpp"
#include "identity/sealing.hpp"
#include "support/eventually.hpp"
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
    auto got = phone.received();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(Json::parse(got.front())["type"], "CHUNK_START");
    std::string joined;
    for (std::size_t i = 1; i + 1 < got.size(); ++i) joined += Json::parse(got[i])["payload"].get<std::string>();
    auto envelope = EncryptedEnvelope::from_json(Json::parse(joined));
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
    // The receiving webrtcbin hands a large message over in pieces, so the phone here joins them
    // and reads the frames back by their headers.
    auto joined_binary = [&] {
      std::string all;
      for (const auto& piece : phone.received_binary()) all += piece;
      return all;
    };
    std::string rebuilt;
    std::vector<Json> headers;
    ASSERT_TRUE(eventually([&] {
      const std::string all = joined_binary();
      rebuilt.clear();
      headers.clear();
      std::size_t at = 0;
      while (at + 4 <= all.size()) {
        auto parts = split_chunk_frame(std::string_view(all).substr(at));
        if (!parts) return false;
        Json header = Json::parse(parts->header);
        const std::uint64_t start = header["chunkIndex"].get<std::uint64_t>() * 524'288;
        const std::size_t length = std::min<std::uint64_t>(524'288, content.size() - start);
        if (parts->payload.size() < length) return false;
        rebuilt += parts->payload.substr(0, length);
        at += 4 + parts->header.size() + length;
        headers.push_back(std::move(header));
      }
      return rebuilt.size() == content.size();
    }, 60s));
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[1]["chunkIndex"], 1);
    EXPECT_TRUE(rebuilt == content);

    // Teardown: every queue's producers go while the runtime still runs.
    EXPECT_TRUE(link.stop());
  }
  set_print_observer({});
}

}  // namespace
}  // namespace calvenmoor
