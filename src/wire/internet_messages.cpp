/*
 * Builds the signaling messages this PC sends, and classifies and unpacks those the server sends.
 * The chunk helpers write the pieces of a text item as compact text.
 */
#include "wire/internet_messages.hpp"

namespace calvenmoor {

Json register_device_message(std::string_view device_id) {
  return Json{{"deviceId", device_id}, {"type", "register-device"}};
}

Json join_room_message(std::string_view room) { return Json{{"roomId", room}, {"type", "join-room"}}; }

Json answer_message(std::string_view room, std::string_view sdp) {
  return Json{{"roomId", room}, {"sdp", sdp}, {"type", "answer"}};
}

Json ice_candidate_message(const LocalIceCandidate& candidate, std::string_view room) {
  // Both position keys start as null so they are always present, and each is overwritten only when
  // the candidate has it.
  Json inner{{"candidate", candidate.candidate}, {"sdpMLineIndex", nullptr}, {"sdpMid", nullptr}};
  if (candidate.sdp_mline_index) inner["sdpMLineIndex"] = *candidate.sdp_mline_index;
  if (candidate.sdp_mid) inner["sdpMid"] = *candidate.sdp_mid;
  return Json{{"candidate", std::move(inner)}, {"roomId", room}, {"type", "ice-candidate"}};
}

SignalingKind signaling_kind(const Json& message) {
  // Types are tested one by one; any other "type", or none at all, gives other.
  if (has_type(message, "offer")) return SignalingKind::offer;
  if (has_type(message, "ice-candidate")) return SignalingKind::ice_candidate;
  if (has_type(message, "peer-connected")) return SignalingKind::peer_connected;
  if (has_type(message, "peer-disconnected")) return SignalingKind::peer_disconnected;
  return SignalingKind::other;
}

const std::string* offer_sdp(const Json& message) { return string_member(message, "sdp"); }

std::optional<RemoteIceCandidate> parse_remote_candidate(const Json& message) {
  auto outer = message.find("candidate");
  if (outer == message.end() || !outer->is_object()) return std::nullopt;
  auto line = outer->find("candidate");
  auto mid = outer->find("sdpMid");
  auto index = outer->find("sdpMLineIndex");
  // Every field must be present with the right type; a negative or fractional index rejects the
  // whole candidate.
  if (line == outer->end() || !line->is_string() || mid == outer->end() || !mid->is_string() ||
      index == outer->end() || !(index->is_number_unsigned() || (index->is_number_integer() && *index >= 0))) {
    return std::nullopt;
  }
  // Only the low 16 bits are kept, so an index of 65537 becomes 1.
  const auto mline = static_cast<std::uint16_t>(index->get<std::uint64_t>() & 0xffff);
  return RemoteIceCandidate{line->get<std::string>(), mid->get<std::string>(), mline};
}

const std::string* announced_peer_id(const Json& message) { return string_member(message, "peerDeviceId"); }

std::string chunk_start_text(std::size_t pieces) { return to_compact_text(Json{{"total", pieces}, {"type", "CHUNK_START"}}); }

std::string chunk_data_text(std::string payload) {
  // The payload is moved into the Json, not copied.
  return to_compact_text(Json{{"payload", std::move(payload)}, {"type", "CHUNK_DATA"}});
}

}  // namespace calvenmoor
