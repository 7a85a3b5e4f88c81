#pragma once
// The JSON header of an upload chunk frame. Accepted as an object with the keys
// "transferId", "fileName", "fileSize", "chunkIndex", "totalChunks" and optionally
// "destinationFolder" (string or null), in any order, other keys ignored; or as an array of
// those six values in that order, the last one optional. Strict: a missing or repeated key,
// a wrong type, a negative or fractional number, or anything but white space after the value
// makes the header invalid.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace calvenmoor {

struct ChunkMetadata {
  std::string transfer_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_index = 0;
  std::uint64_t total_chunks = 0;
  std::optional<std::string> destination_folder;  // read from chunk 0 only
};

// Errors: "Invalid utf8 in metadata: {}", "Failed to parse metadata: {}" (the description
// names the expected type "struct ChunkMetadata").
std::expected<ChunkMetadata, std::string> parse_chunk_metadata(std::string_view header);

}  // namespace calvenmoor
