// A sequence of signaling messages (see frames.hpp; the kind byte is not used) for the real
// offer handler, called directly so that a handler that throws shows, with no peer connection
// yet: ICE candidates go through their checks, and offers through theirs, up to the SDP
// parser. An offer whose SDP parses would build a WebRTC peer connection; it is left out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "device_fixture.hpp"
#include "frames.hpp"
#include "run_task.hpp"
#include "util/json.hpp"
#include "webrtc/offers.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/signaling.hpp"

namespace {

using namespace calvenmoor;

boost::asio::awaitable<void> feed(std::vector<fuzzing::Frame> frames) {
  auto state = fuzzing::make_fixture_state(std::chrono::seconds(0));
  auto executor = co_await boost::asio::this_coro::executor;
  WebRtcOffers offers(state, "", executor);
  SignalingConnection connection;
  connection.room = state->session_pin;
  for (const auto& frame : frames) {
    auto message = parse_lenient(frame.bytes);
    if (!message) continue;
    if (has_type(*message, "ice-candidate")) {
      co_await offers.handle_remote_ice_candidate(*message, connection);
    } else if (has_type(*message, "offer")) {
      const std::string* sdp = string_member(*message, "sdp");
      if (sdp != nullptr && parse_sdp(*sdp)) continue;
      co_await offers.handle_offer(*message, connection);
    }
    if (*co_await connection.current_peer_connection.read()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::run_task(feed(fuzzing::split_frames(data, size, 64)));
  return 0;
}
