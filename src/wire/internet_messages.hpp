#pragma once
// The messages of the internet link: to the signaling server (register-device, join-room,
// answer, ice-candidate) and from it (offer, ice-candidate, peer-connected,
// peer-disconnected), and the CHUNK_START / CHUNK_DATA / CHUNK_END pieces that carry a text
// item over a data channel. Keys in alphabetical order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace calvenmoor {

// A candidate this PC gathered, as it goes to the phone.
struct LocalIceCandidate {
  std::string candidate;  // the candidate line
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> sdp_mid;
};

// A phone's candidate as the signaling server relays it.
struct RemoteIceCandidate {
  std::string candidate;  // the candidate line; empty: the phone's gathering is complete
  std::string sdp_mid;
  std::uint16_t sdp_mline_index = 0;
};

// {"deviceId","type":"register-device"}
Json register_device_message(std::string_view device_id);
// {"roomId","type":"join-room"}
Json join_room_message(std::string_view room);
// {"roomId","sdp","type":"answer"}
Json answer_message(std::string_view room, std::string_view sdp);
// {"candidate":{"candidate","sdpMLineIndex","sdpMid"},"roomId","type":"ice-candidate"}; a
// missing index or mid is null.
Json ice_candidate_message(const LocalIceCandidate& candidate, std::string_view room);

// What a message from the signaling server is, by its "type".
enum class SignalingKind { offer, ice_candidate, peer_connected, peer_disconnected, other };
SignalingKind signaling_kind(const Json& message);

// An offer's "sdp" when it is a string.
const std::string* offer_sdp(const Json& message);
// A relayed candidate: "candidate" an object with the string "candidate" and "sdpMid" and a
// non-negative integer "sdpMLineIndex" (kept to its low 16 bits).
std::optional<RemoteIceCandidate> parse_remote_candidate(const Json& message);
// A peer-connected's "peerDeviceId" when it is a string.
const std::string* announced_peer_id(const Json& message);

// {"total":pieces,"type":"CHUNK_START"}
std::string chunk_start_text(std::size_t pieces);
// {"payload","type":"CHUNK_DATA"}; `payload` is valid UTF-8.
std::string chunk_data_text(std::string payload);
// {"type":"CHUNK_END"}
inline constexpr std::string_view kChunkEndText = R"({"type":"CHUNK_END"})";

}  // namespace calvenmoor
