/*
 * Rebuilds what a phone would read on the data channel so tests can check it. framed_texts joins
 * the payloads between CHUNK_START and CHUNK_END into one text each. complete_download joins
 * binary pieces into one stream, cuts it into chunk frames and keeps each header and its file
 * bytes, answering only when the stream covers the file to its end.
 */
#include "support/phone_replies.hpp"

#include <algorithm>
#include <cstdint>

#include "files/chunk_frame.hpp"

namespace calvenmoor::testing {

std::vector<std::string> framed_texts(const std::vector<std::string>& messages) {
  std::vector<std::string> texts;
  std::optional<std::string> current;
  for (const auto& message : messages) {
    auto value = parse_lenient(message);
    if (!value || !value->is_object()) continue;
    const std::string type = value->value("type", std::string());
    // A new CHUNK_START drops any unfinished text, and CHUNK_DATA or CHUNK_END with no open start
    // is ignored.
    if (type == "CHUNK_START") {
      current.emplace();
    } else if (type == "CHUNK_DATA" && current) {
      *current += value->value("payload", std::string());
    } else if (type == "CHUNK_END" && current) {
      texts.push_back(std::move(*current));
      current.reset();
    }
  }
  return texts;
}

std::optional<Download> complete_download(const std::vector<std::string>& pieces) {
  constexpr std::uint64_t kChunkSize = 524'288;
  std::string stream;
  for (const auto& piece : pieces) stream += piece;
  Download download;
  std::uint64_t file_size = 0;
  std::size_t at = 0;
  while (at + 4 <= stream.size()) {
    auto parts = split_chunk_frame(std::string_view(stream).substr(at));
    if (!parts) return std::nullopt;
    auto header = parse_lenient(parts->header);
    if (!header) return std::nullopt;
    file_size = header->value("fileSize", std::uint64_t{0});
    const std::uint64_t start = header->value("chunkIndex", std::uint64_t{0}) * kChunkSize;
    // Bytes this chunk holds. With fileSize 1,000,000, chunk 1 starts at 524,288 and holds
    // 475,712; a chunk that starts past the end holds 0.
    const std::size_t length = std::min(kChunkSize, file_size - std::min(start, file_size));
    if (parts->payload.size() < length) return std::nullopt;
    download.bytes += parts->payload.substr(0, length);
    // Moves past the 4 bytes before the header, then the header, then only the chunk's bytes.
    at += 4 + parts->header.size() + length;
    download.headers.push_back(std::move(*header));
  }
  // No frame yet, or leftover bytes too few for a frame, mean the download has not fully arrived.
  if (download.headers.empty() || at != stream.size()) return std::nullopt;
  const std::uint64_t first = download.headers.front().value("chunkIndex", std::uint64_t{0}) * kChunkSize;
  // Starting from the first frame's chunk, the bytes must reach exactly fileSize.
  if (first + download.bytes.size() != file_size) return std::nullopt;
  return download;
}

}  // namespace calvenmoor::testing
