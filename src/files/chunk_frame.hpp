#pragma once
// The binary chunk frame of uploads, downloads and sync pushes: a 4-byte big-endian header
// length L, L bytes of JSON header, then the raw chunk bytes.
#include <string>
#include <string_view>

namespace calvenmoor {

std::string build_chunk_frame(std::string_view header_json, std::string_view payload);
// Same, into a reused buffer (cleared first).
void build_chunk_frame_into(std::string_view header_json, std::string_view payload, std::string& out);

}  // namespace calvenmoor
