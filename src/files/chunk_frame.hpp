#pragma once
// The binary chunk frame of uploads, downloads and sync pushes: a 4-byte big-endian header
// length L, L bytes of JSON header, then the raw chunk bytes.
#include <expected>
#include <string>
#include <string_view>

namespace calvenmoor {

std::string build_chunk_frame(std::string_view header_json, std::string_view payload);
// Same, into a reused buffer (cleared first).
void build_chunk_frame_into(std::string_view header_json, std::string_view payload, std::string& out);

// A frame split into its header bytes and its payload (views into the message).
struct ChunkFrameParts {
  std::string_view header;
  std::string_view payload;
};

// Errors: "Chunk too small" (fewer than 4 bytes), "Invalid chunk size" (shorter than 4 + L).
std::expected<ChunkFrameParts, std::string> split_chunk_frame(std::string_view message);

}  // namespace calvenmoor
