// A phone made of a second webrtcbin in the same process, over the namespace's own interfaces
// with no STUN server: it offers, opens the data channel and sends a sealed READ_DIR; the PC's
// peer connection answers and replies through the outbound sender.
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "files/chunk_frame.hpp"
#include "files/transfer_registry.hpp"
#include "identity/sealing.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "util/print.hpp"
#include "util/runtime.hpp"
#include "webrtc/offers.hpp"
#include "webrtc/peer_connection.hpp"

namespace calvenmoor {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
using ::testing::Contains;

// The phone's side, driven synchronously from the test thread.
class TestPhone {
 public:
  TestPhone() {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&TestPhone::on_candidate), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    g_signal_emit_by_name(webrtc_, "create-data-channel", "files", nullptr, &channel_);
    g_signal_connect(channel_, "on-message-string", G_CALLBACK(&TestPhone::on_text), this);
    g_signal_connect(channel_, "on-message-data", G_CALLBACK(&TestPhone::on_data), this);
  }
  ~TestPhone() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    g_signal_handlers_disconnect_by_data(channel_, this);
    g_object_unref(channel_);
    gst_object_unref(pipeline_);
  }

  std::string create_offer() {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    // Like the phones, this one takes messages larger than the 64 KiB default.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer->sdp, 0));
    gst_sdp_media_add_attribute(media, "max-message-size", "1048576");
    set_description("set-local-description", offer);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(offer);
    return out;
  }
  void set_answer(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &message);
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    set_description("set-remote-description", answer);
    gst_webrtc_session_description_free(answer);
  }
  void add_candidate(unsigned mline, const std::string& candidate) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
  }
  std::vector<std::pair<unsigned, std::string>> take_candidates() {
    std::lock_guard lock(mutex_);
    return std::exchange(candidates_, {});
  }
  bool channel_open() {
    GstWebRTCDataChannelState state{};
    g_object_get(channel_, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  void send_text(const std::string& text) { gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), nullptr); }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::string> received_binary() {
    std::lock_guard lock(mutex_);
    return binary_;
  }

 private:
  void set_description(const char* signal, GstWebRTCSessionDescription* description) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, signal, description, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
  }
  static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
    auto* phone = static_cast<TestPhone*>(self);
    std::lock_guard lock(phone->mutex_);
    if (candidate && *candidate) phone->candidates_.emplace_back(mline, candidate);
  }
  static void on_text(GstWebRTCDataChannel*, gchar* text, gpointer self) {
    auto* phone = static_cast<TestPhone*>(self);
    std::lock_guard lock(phone->mutex_);
    phone->received_.emplace_back(text ? text : "");
  }

  static void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer self) {
    auto* phone = static_cast<TestPhone*>(self);
    gsize size = 0;
    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    std::lock_guard lock(phone->mutex_);
    phone->binary_.emplace_back(data ? data : "", size);
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstWebRTCDataChannel* channel_ = nullptr;
  std::mutex mutex_;
  std::vector<std::pair<unsigned, std::string>> candidates_;
  std::vector<std::string> received_;
  std::vector<std::string> binary_;
};

TEST(WebRtcPeerTest, PhoneOffersOpensTheChannelAndGetsASealedListing) {
  ASSERT_GE(sodium_init(), 0);
  gst_init(nullptr, nullptr);
  testing::TempDir dir;
  dir.write_file("share/hello.txt", "hi");
  SecretKey secret{}, phone_secret{};
  randombytes_buf(secret.data(), secret.size());
  randombytes_buf(phone_secret.data(), phone_secret.size());
  auto state = std::make_shared<CryptoState>("test-pc", "004217", secret, TrustedDeviceStore(dir / "trusted.json"),
                                             PeerMap{{"phone-1", derive_public_key(phone_secret)}},
                                             std::vector<std::filesystem::path>{dir / "share"}, false,
                                             new_transfer_registry());
  state->webrtc_peer_id.set("phone-1");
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

  auto runtime = std::move(*ProgramRuntime::create(2));
  boost::asio::any_io_executor strand = boost::asio::make_strand(runtime->executor());
  auto connection = std::make_unique<SignalingConnection>();
  connection->room = "004217";
  auto [sender, receiver] = SignalingQueue::create(strand, SIGNALING_OUTBOUND_CAPACITY);
  connection->queue = std::move(sender);
  std::mutex signaling_mutex;
  std::vector<Json> to_phone;
  std::atomic<bool> drained{false};
  boost::asio::co_spawn(strand, [&, receiver = std::move(receiver)]() mutable -> boost::asio::awaitable<void> {
    while (auto value = co_await receiver.receive()) {
      std::lock_guard lock(signaling_mutex);
      to_phone.push_back(std::move(*value));
    }
    drained = true;
  }, boost::asio::detached);

  auto offers = std::make_shared<WebRtcOffers>(state, "", runtime->executor());
  {
    TestPhone phone;
    const Json offer{{"type", "offer"}, {"sdp", phone.create_offer()}};
    boost::asio::co_spawn(strand, offers->handle_offer(offer, *connection), boost::asio::use_future).get();

    // Relay answer and candidates both ways until the phone's channel is open.
    bool answered = false;
    const bool open = eventually([&] {
      std::vector<Json> messages;
      {
        std::lock_guard lock(signaling_mutex);
        messages = std::exchange(to_phone, {});
      }
      for (const auto& message : messages) {
        if (message["type"] == "answer") {
          EXPECT_EQ(message["roomId"], "004217");
          phone.set_answer(message["sdp"]);
          answered = true;
        } else if (message["type"] == "ice-candidate") {
          EXPECT_TRUE(message["candidate"]["sdpMid"].is_string());
          phone.add_candidate(message["candidate"]["sdpMLineIndex"], message["candidate"]["candidate"]);
        }
      }
      for (const auto& [mline, line] : phone.take_candidates()) {
        const Json candidate{{"type", "ice-candidate"},
                             {"candidate", {{"candidate", line}, {"sdpMid", "0"}, {"sdpMLineIndex", mline}}}};
        boost::asio::co_spawn(strand, offers->handle_remote_ice_candidate(candidate, *connection),
                              boost::asio::use_future).get();
      }
      return answered && phone.channel_open() && state->webrtc_outbound->copy().has_value();
    }, 60s);
    ASSERT_TRUE(open);
    EXPECT_THAT(printed(), Contains("Received WebRTC offer"));
    EXPECT_THAT(printed(), Contains(::testing::StartsWith("New DataChannel files ")));

    auto key = box_key(phone_secret, state->public_key);
    phone.send_text(*seal_to_envelope_text(*key, R"({"action":"READ_DIR","path":""})"));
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
    auto reply = Json::parse(*decrypt_message(*key, envelope->nonce, envelope->ciphertext));
    EXPECT_EQ(reply["status"], "SUCCESS");
    ASSERT_EQ(reply["files"].size(), 1u);
    EXPECT_EQ(reply["files"][0]["name"], "hello.txt");
    EXPECT_THAT(printed(), Contains("Peer Connection State has changed: connected"));

    // A download: full-size chunk frames go out whole as binary messages.
    const std::string content = std::string(600'000, 'd');
    dir.write_file("share/big.bin", content);
    phone.send_text(*seal_to_envelope_text(*key, R"({"action":"DOWNLOAD_FILE","path":"big.bin"})"));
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
    boost::asio::co_spawn(strand, [&]() -> boost::asio::awaitable<void> {
      auto slot = co_await connection->current_peer_connection.write();
      if (*slot) (*slot)->close();
      *slot = nullptr;
    }, boost::asio::use_future).get();
  }
  state->webrtc_outbound->set(std::nullopt);
  connection.reset();
  EXPECT_TRUE(eventually([&] { return drained.load(); }));
  // A strand unregisters itself from its io_context when it goes: it must not outlive it.
  strand = {};
  runtime.reset();
  set_print_observer({});
}

}  // namespace
}  // namespace calvenmoor
