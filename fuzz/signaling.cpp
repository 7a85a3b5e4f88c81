// A sequence of frames from the signaling server (see frames.hpp; an even kind is a text frame,
// an odd one binary) handled as the signaling client's read loop does. The offer handler is a
// stand-in that only checks what reaches it, so any offer goes through; the peer
// announcements update the state as they say.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "device_fixture.hpp"
#include "frames.hpp"
#include "run_task.hpp"
#include "util/json.hpp"
#include "webrtc/signaling.hpp"

namespace {

using namespace calvenmoor;

class CheckingOffers final : public OfferHandler {
 public:
  boost::asio::awaitable<void> handle_offer(const Json& message, SignalingConnection&) override {
    if (!has_type(message, "offer")) __builtin_trap();
    co_return;
  }
  boost::asio::awaitable<void> handle_remote_ice_candidate(const Json& message, SignalingConnection&) override {
    if (!has_type(message, "ice-candidate")) __builtin_trap();
    co_return;
  }
};

// What the state's associated peer is after a text frame; nothing when the frame changes none.
std::optional<std::optional<std::string>> announced_peer(const fuzzing::Frame& frame) {
  if (frame.kind % 2 != 0) return std::nullopt;
  auto value = parse_lenient(frame.bytes);
  if (!value) return std::nullopt;
  if (has_type(*value, "peer-disconnected")) return std::optional<std::string>();
  const std::string* peer = has_type(*value, "peer-connected") ? string_member(*value, "peerDeviceId") : nullptr;
  if (peer == nullptr) return std::nullopt;
  return std::optional<std::string>(*peer);
}

boost::asio::awaitable<void> feed(std::vector<fuzzing::Frame> frames) {
  auto state = fuzzing::make_fixture_state(std::chrono::seconds(0));
  CheckingOffers offers;
  SignalingConnection connection;
  connection.room = state->session_pin;
  for (const auto& frame : frames) {
    const auto before = state->webrtc_peer_id.copy();
    co_await handle_signaling_frame(frame.bytes, frame.kind % 2 == 0, connection, *state, offers);
    const auto expected = announced_peer(frame).value_or(before);
    if (state->webrtc_peer_id.copy() != expected) __builtin_trap();
    if (!expected && state->webrtc_outbound->copy()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::run_task(feed(fuzzing::split_frames(data, size, 64)));
  return 0;
}
