/*
 * Feeds WebRtcOffers offers and remote ICE candidates that are malformed, each run to completion
 * on a single io_context. The test then checks two things: which lines were printed, and that the
 * connection's peer-connection slot is still empty afterwards. Printing is caught through the
 * print observer until all steps are done.
 */
#include "webrtc/offers.hpp"

#include <sodium.h>

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "files/transfer_registry.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Offers and candidates that never reach webrtcbin: each is refused before a peer connection
// is made or used, and the slot stays empty.
TEST(WebRtcOffers, MalformedOffersAndCandidatesChangeNothing) {
  ASSERT_GE(sodium_init(), 0);
  testing::TempDir dir;
  SecretKey secret{};
  auto state = make_test_state(
      {.session_pin = "004217", .secret_key = secret, .trusted_file = dir / "trusted.json"});
  std::mutex mutex;
  std::vector<std::string> lines;
  // The lock guards `lines` in case the observer is called from more than one thread.
  set_print_observer([&](bool, std::string_view text) {
    std::lock_guard lock(mutex);
    lines.emplace_back(text);
  });
  boost::asio::io_context io;
  WebRtcOffers offers(state, "", io.get_executor());
  SignalingConnection connection;
  connection.room = "004217";
  // Each step is spawned and run until the io_context has no work left. restart() is needed
  // because run() cannot be used again on an io_context that has stopped.
  auto run = [&](boost::asio::awaitable<void> step) {
    boost::asio::co_spawn(io, std::move(step), boost::asio::detached);
    io.run();
    io.restart();
  };

  // An offer without a string "sdp" prints only "Received WebRTC offer" and no parse error. Only
  // the two string SDPs print a "Failed to parse SDP offer" line.
  run(offers.handle_offer(Json{{"type", "offer"}}, connection));
  run(offers.handle_offer(Json{{"type", "offer"}, {"sdp", 5}}, connection));
  run(offers.handle_offer(Json{{"type", "offer"}, {"sdp", "not sdp"}}, connection));
  run(offers.handle_offer(Json{{"type", "offer"}, {"sdp", ""}}, connection));  // the parser asserts on it
  // Not one of these candidates prints a line: the expected list holds only the offer lines.
  for (const char* candidate : {
           R"({"candidate":{"candidate":"candidate:1 1 UDP 1 10.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0}})",
           R"({"candidate":{"candidate":"c","sdpMid":null,"sdpMLineIndex":0}})",
           R"({"candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":-1}})",
           R"({"candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0.5}})",
           R"({"candidate":"c"})"}) {
    run(offers.handle_remote_ice_candidate(Json::parse(candidate), connection));
  }
  set_print_observer({});

  EXPECT_THAT(lines, ElementsAre("Received WebRTC offer", "Received WebRTC offer", "Received WebRTC offer",
                                 StartsWith("Failed to parse SDP offer: "), "Received WebRTC offer",
                                 "Failed to parse SDP offer: SDP text is not a session description"));
  // The final step reads the slot through its awaitable accessor. A null pointer shows that no
  // peer connection was kept.
  run([&]() -> boost::asio::awaitable<void> {
    auto slot = co_await connection.current_peer_connection.read();
    EXPECT_EQ(*slot, nullptr);
  }());
}

}  // namespace
}  // namespace calvenmoor
