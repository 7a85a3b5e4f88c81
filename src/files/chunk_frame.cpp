/*
 * Frames carry a 4-byte big-endian header length, the JSON header, then the raw payload. The
 * builders write that layout, and split_chunk_frame takes it apart into views.
 */
#include "files/chunk_frame.hpp"

#include <cstdint>

namespace calvenmoor {

void build_chunk_frame_into(std::string_view header_json, std::string_view payload, std::string& out) {
  const auto length = static_cast<std::uint32_t>(header_json.size());
  out.clear();
  out.reserve(4 + header_json.size() + payload.size());
  // Example: a 300-byte header writes the prefix bytes 0x00 0x00 0x01 0x2C.
  out.push_back(static_cast<char>(length >> 24));
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.append(header_json);
  out.append(payload);
}

std::string build_chunk_frame(std::string_view header_json, std::string_view payload) {
  std::string out;
  build_chunk_frame_into(header_json, payload, out);
  return out;
}

}  // namespace calvenmoor

namespace calvenmoor {

std::expected<ChunkFrameParts, std::string> split_chunk_frame(std::string_view message) {
  if (message.size() < 4) return std::unexpected("Chunk too small");
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>(message[i]);
  const std::string_view rest = message.substr(4);
  if (rest.size() < length) return std::unexpected("Invalid chunk size");
  // The payload is whatever follows the header and may be empty; both views point into `message`.
  return ChunkFrameParts{rest.substr(0, length), rest.substr(length)};
}

}  // namespace calvenmoor
