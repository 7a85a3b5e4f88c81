#include "files/chunk_frame.hpp"

#include <cstdint>

namespace calvenmoor {

void build_chunk_frame_into(std::string_view header_json, std::string_view payload, std::string& out) {
  const auto length = static_cast<std::uint32_t>(header_json.size());
  out.clear();
  out.reserve(4 + header_json.size() + payload.size());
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
