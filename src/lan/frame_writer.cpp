/*
 * Writes the header of each unmasked, single-frame WebSocket message, and gathers those headers
 * and the payloads into one buffer list for a scatter write, without copying the payloads. The
 * headers and buffers live in the FrameWriter, so the returned span holds only until the next
 * gather and while the messages live.
 */
#include "lan/frame_writer.hpp"

#include <algorithm>

namespace calvenmoor {
namespace {

constexpr std::uint8_t kFinalFrame = 0x80;
constexpr std::uint8_t kTextFrame = 0x1;
constexpr std::uint8_t kBinaryFrame = 0x2;

// The header of one unmasked frame of `size` bytes; its length.
std::size_t write_frame_header(bool text, std::size_t size, std::array<std::uint8_t, 10>& header) {
  header[0] = kFinalFrame | (text ? kTextFrame : kBinaryFrame);
  // For a 100-byte payload, header[1] is 100 and the header is 2 bytes. For 1000 bytes it is 126
  // followed by 0x03 0xE8, 4 bytes. For 70000 bytes it is 127 followed by 8 big-endian length
  // bytes, 10 bytes.
  if (size < 126) {
    header[1] = static_cast<std::uint8_t>(size);
    return 2;
  }
  const int length_bytes = size <= 0xFFFF ? 2 : 8;
  header[1] = length_bytes == 2 ? 126 : 127;
  for (int i = 0; i < length_bytes; ++i) {
    header[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * (length_bytes - 1 - i)));
  }
  return 2 + static_cast<std::size_t>(length_bytes);
}

}  // namespace

std::span<const boost::asio::const_buffer> FrameWriter::gather(std::span<const Message> messages) {
  // Messages past kMaxMessages are left out. The returned span holds two buffers for each message
  // taken, so its size divided by two is the count written.
  const std::size_t count = std::min(messages.size(), kMaxMessages);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t header_size = write_frame_header(messages[i].text, messages[i].payload.size(), headers_[i]);
    buffers_[2 * i] = boost::asio::buffer(headers_[i].data(), header_size);
    buffers_[2 * i + 1] = boost::asio::buffer(messages[i].payload);
  }
  return std::span(buffers_.data(), 2 * count);
}

}  // namespace calvenmoor
