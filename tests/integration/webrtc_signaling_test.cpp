/*
 * Tests run the signaling client against a local TLS test server. The fixture points the
 * certificate environment at a test authority's PEM, builds a crypto state for room 004217,
 * records every printed line and creates a two-thread runtime. start spawns run_webrtc_manager on
 * a fresh strand with a cancellation slot; stop emits a terminal cancellation on that strand and
 * waits for the completion flag, and TearDown then drops every strand copy before the runtime.
 * RecordingOffers takes the handler's place and logs what the read loop dispatches, so the tests
 * can check dispatch order, reconnect backoff, ping timeouts, the message size limit and
 * certificate refusal.
 */
#include "webrtc/signaling.hpp"

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/transfer_registry.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/signaling_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"
#include "support/test_tls.hpp"
#include "util/print.hpp"
#include "util/runtime.hpp"

namespace calvenmoor {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestCertificateAuthority;
using testing::TestSignalingServer;

// Records what the read loop hands it; an offer takes a while and is answered.
class RecordingOffers : public OfferHandler {
 public:
  // Logs the sdp, waits 300 ms, then queues an answer for the connection's room. The delay lets a
  // test see whether a candidate sent right after the offer is handled before or after "offer
  // done".
  boost::asio::awaitable<void> handle_offer(const Json& message, SignalingConnection& connection) override {
    record("offer " + message.value("sdp", std::string()));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    Json answer{{"roomId", connection.room}, {"sdp", "answer-sdp"}, {"type", "answer"}};
    co_await connection.queue.send(std::move(answer));
    record("offer done");
  }
  // Logs only the inner candidate line; the mid and index are not recorded.
  boost::asio::awaitable<void> handle_remote_ice_candidate(const Json& message, SignalingConnection&) override {
    record("candidate " + message["candidate"].value("candidate", std::string()));
    co_return;
  }
  // Returns a copy taken under the lock, because handlers write from runtime threads while the
  // test reads.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class SignalingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    ca_file_ = dir_ / "ca.pem";
    std::ofstream(ca_file_) << ca_.certificate_pem();
    // The certificate directory is a path that does not exist, so ca.pem is the only authority the
    // environment offers.
    env_.set("SSL_CERT_FILE", ca_file_.string()).set("SSL_CERT_DIR", (dir_ / "no-such-dir").string());
    SecretKey secret{};
    randombytes_buf(secret.data(), secret.size());
    // The pin is the room the client joins (see kJoin); shared_folders holds the temp dir.
    state_ = make_test_state({.session_pin = "004217", .secret_key = secret, .trusted_file = dir_ / "trusted.json",
                              .shared_folders = {dir_.path()}});
    set_print_observer([this](bool, std::string_view text) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(text);
    });
    auto runtime = ProgramRuntime::create(2);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
  }
  void TearDown() override {
    // Cancels the client first, so its queues go while the runtime still runs.
    stop();
    // A strand unregisters itself from its io_context when it goes: every copy of the
    // client's strand (this one, and the one in the handler co_spawn left in the stop
    // signal's slot) goes before the runtime.
    stop_.slot().clear();
    strand_ = {};
    runtime_.reset();
    set_print_observer({});
  }

  void start(unsigned short port, std::string host = "localhost", SignalingLimits limits = {}) {
    strand_ = boost::asio::make_strand(runtime_->executor());
    stopped_ = false;
    // The completion handler sets stopped_ however the coroutine ends; binding it to stop_'s slot
    // is what lets stop() cancel it.
    boost::asio::co_spawn(strand_,
                          run_webrtc_manager(state_, SignalingEndpoint{std::move(host), std::to_string(port)}, offers_,
                                             limits),
                          boost::asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) { stopped_ = true; }));
  }
  // The client never ends by itself: cancel it, so its queues go before the runtime does.
  void stop() {
    if (!strand_) return;
    // The signal is emitted on the client's strand, because an Asio cancellation signal must not
    // be emitted concurrently with the operation it cancels.
    boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
    ASSERT_TRUE(eventually([&] { return stopped_.load(); }));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  void expect_refused(const testing::PemPair& certificate) {
    TestSignalingServer server(certificate);
    start(server.port());
    ASSERT_TRUE(eventually([&] { return count_lines("Failed to connect") >= 1; }));
    EXPECT_THAT(lines()[1], StartsWith("Failed to connect to signaling server: "));
    EXPECT_THAT(lines()[1], HasSubstr("certificate verify failed"));
    EXPECT_EQ(server.connections(), 0u);
  }
  std::size_t count_lines(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.starts_with(prefix);
    return n;
  }

  testing::TempDir dir_;
  TestCertificateAuthority ca_{"Calvenmoor Test CA"};
  std::filesystem::path ca_file_;
  testing::ScopedEnv env_;
  std::shared_ptr<CryptoState> state_;
  std::shared_ptr<RecordingOffers> offers_ = std::make_shared<RecordingOffers>();
  std::unique_ptr<ProgramRuntime> runtime_;
  boost::asio::any_io_executor strand_;
  boost::asio::cancellation_signal stop_;
  std::atomic<bool> stopped_{false};
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// The exact frames the client must send, in this order, at the start of every connection.
const std::string kRegister = R"({"deviceId":"test-pc","type":"register-device"})";
const std::string kJoin = R"({"roomId":"004217","type":"join-room"})";

TEST_F(SignalingTest, RegistersJoinsAndDispatchesInOrder) {
  TestSignalingServer server(ca_.issue("localhost"));
  start(server.port());
  // received()[0] holds the frames of the first connection.
  ASSERT_TRUE(eventually([&] { return server.connections() == 1 && server.received()[0].size() == 2; }));
  EXPECT_THAT(server.received()[0], ElementsAre(kRegister, kJoin));
  const std::string url = "wss://localhost:" + std::to_string(server.port());
  EXPECT_THAT(lines(), ElementsAre("Connecting to Signaling Server at " + url, "Connected to Signaling Server",
                                   "Registered deviceId: test-pc", "Joined room 004217"));

  // Frames that are ignored, then the four kinds that are handled.
  for (const char* ignored : {"not json", "[1,2]", R"({"type":5})", R"({"type":"Offer","sdp":"x"})",
                              R"({"type":"answer","sdp":"x"})", R"({"sdp":"x"})"}) {
    // These are, in turn: not JSON, a non-object, a non-string type, a wrongly cased type, an
    // answer, and a frame with no type. None of them may reach the handler.
    server.send(ignored);
  }
  // The same offer sent as a binary frame is ignored too: the expected events have no "offer
  // binary".
  server.send(R"({"type":"offer","sdp":"binary"})", true);
  server.send(R"({"type":"offer","sdp":"v=0","roomId":"004217"})");
  server.send(R"({"type":"ice-candidate","candidate":{"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0}})");
  server.send(R"({"type":"peer-connected","peerDeviceId":"phone-7"})");
  // peer-connected is sent last, so once it is seen, every earlier frame has been read.
  ASSERT_TRUE(eventually([&] { return state_->webrtc_peer_id.copy().has_value(); }));
  EXPECT_EQ(state_->webrtc_peer_id.copy(), "phone-7");
  // The candidate waits for the offer's handling to end.
  EXPECT_THAT(offers_->events(), ElementsAre("offer v=0", "offer done", "candidate candidate:1"));
  ASSERT_TRUE(eventually([&] { return server.received()[0].size() == 3; }));
  EXPECT_EQ(server.received()[0][2], R"({"roomId":"004217","sdp":"answer-sdp","type":"answer"})");

  // A one-slot queue stands in for a channel, so the test can check that peer-disconnected clears
  // it.
  state_->webrtc_outbound->set(MessageQueue::create(runtime_->executor(), 1).first);
  server.send(R"({"type":"peer-disconnected"})");
  ASSERT_TRUE(eventually([&] { return !state_->webrtc_peer_id.copy().has_value(); }));
  EXPECT_FALSE(state_->webrtc_outbound->copy().has_value());
  EXPECT_THAT(lines(), Contains("WebRTC signaling: associated peer deviceId: phone-7"));
  EXPECT_EQ(lines().back(), "WebRTC signaling: peer disconnected");
}

TEST_F(SignalingTest, LostConnectionIsRetriedAtOnceThenBacksOffFromOneSecond) {
  auto server = std::make_unique<TestSignalingServer>(ca_.issue("localhost"));
  server->close_after(2);  // the server hangs up as soon as the room is joined
  start(server->port());
  // Two disconnects with no "Failed to connect" in between show that the first reconnect came at
  // once, with no wait.
  ASSERT_TRUE(eventually([&] { return count_lines("Disconnected from Signaling Server") >= 2; }));
  const auto received = server->received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_THAT(received[0], ElementsAre(kRegister, kJoin));
  EXPECT_THAT(received[1], ElementsAre(kRegister, kJoin));
  EXPECT_EQ(count_lines("Failed to connect"), 0u);

  const auto port = server->port();
  server.reset();  // nothing listens any more
  // The 60 s bound covers the 1 + 2 + 4 s of backoff plus three failed attempts.
  ASSERT_TRUE(eventually([&] { return count_lines("Failed to connect") >= 3; }, 60s));
  std::vector<std::string> retries;
  for (const auto& line : lines()) {
    // Keeps each line from "Retrying" onward. The delay doubles after each failure: 1s, then 2s,
    // then 4s.
    if (line.starts_with("Failed to connect")) retries.push_back(line.substr(line.rfind("Retrying")));
  }
  EXPECT_THAT(retries, ElementsAre("Retrying in 1s...", "Retrying in 2s...", "Retrying in 4s..."));
  EXPECT_THAT(lines(), Contains("Connecting to Signaling Server at wss://localhost:" + std::to_string(port)));
}

// A server that stops reading and writing with TCP still open leaves its pings unanswered: the
// connection ends and a new one follows at once.
TEST_F(SignalingTest, SilentServerIsReplaced) {
  TestSignalingServer server(ca_.issue("localhost"));
  // After the register and join frames the server goes silent. A 300 ms ping interval makes the
  // unanswered ping end the connection quickly.
  server.fall_silent_after(2);
  start(server.port(), "localhost", SignalingLimits{.ping_interval = 300ms});
  // received()[1] holds the frames of the second connection, which must open with register and
  // join again.
  ASSERT_TRUE(eventually([&] { return server.connections() >= 2 && server.received()[1].size() == 2; }, 90s));
  EXPECT_THAT(server.received()[1], ElementsAre(kRegister, kJoin));
  EXPECT_THAT(lines(), Contains("Disconnected from Signaling Server"));
  EXPECT_EQ(count_lines("Failed to connect"), 0u);
}

// A message larger than any signaling message ends the connection before it is parsed.
TEST_F(SignalingTest, OversizedMessageEndsTheConnection) {
  TestSignalingServer server(ca_.issue("localhost"));
  // With a 4096-byte limit, the 5000-character id below pushes the frame over the bound.
  start(server.port(), "localhost", SignalingLimits{.largest_message = 4096});
  ASSERT_TRUE(eventually([&] { return server.connections() == 1 && server.received()[0].size() == 2; }));
  // If this frame were parsed, webrtc_peer_id would be set; the check after the reconnect shows
  // that it was not.
  server.send(R"({"type":"peer-connected","peerDeviceId":")" + std::string(5000, '7') + R"("})");
  ASSERT_TRUE(eventually([&] { return server.connections() >= 2; }));
  EXPECT_FALSE(state_->webrtc_peer_id.copy().has_value());
  // One just below the bound is read as usual.
  server.send(R"({"type":"peer-connected","peerDeviceId":")" + std::string(4000, '7') + R"("})");
  ASSERT_TRUE(eventually([&] { return state_->webrtc_peer_id.copy().has_value(); }));
  // Still two connections: the frame under the bound did not end the link.
  EXPECT_EQ(server.connections(), 2u);
}

TEST_F(SignalingTest, CertificateOfAnUntrustedAuthorityIsRefused) {
  // The certificate chains to an authority that ca.pem does not contain.
  TestCertificateAuthority stranger("Someone Else");
  expect_refused(stranger.issue("localhost"));
}

// Signed by the trusted authority, but for signal.example, while the client dials localhost.
TEST_F(SignalingTest, CertificateForAnotherHostIsRefused) { expect_refused(ca_.issue("signal.example")); }

}  // namespace
}  // namespace calvenmoor
