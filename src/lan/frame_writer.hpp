#pragma once
// The WebSocket frames that a LAN connection's writer sends itself: each message one final,
// unmasked frame (a server's), its header and payload handed to the socket in one gathered
// write. It also knows the library's own frames apart where that matters: the write that
// starts the library's close frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/buffer.hpp>

namespace calvenmoor {

class FrameWriter {
 public:
  // One message: its kind and its bytes.
  struct Message {
    bool text;
    std::string_view payload;
  };
  static constexpr std::size_t kMaxMessages = 4;

  // Header and payload of each of the first kMaxMessages messages (the rest is left out), in
  // order. The headers are held here: the buffers stay valid until the next call.
  std::span<const boost::asio::const_buffer> gather(std::span<const Message> messages);

  // Whether the library's write of `buffers` starts its close frame. A server's close frame
  // begins with 0x88 (final, opcode 8); the library's other writes (the HTTP answer, pings and
  // pongs) begin otherwise, and a write that goes on with the rest of a frame after a short
  // write begins inside it.
  template <typename ConstBuffers>
  bool starts_close_frame(const ConstBuffers& buffers) const {
    std::uint8_t first = 0;
    return !library_frame_continues_ && boost::asio::buffer_copy(boost::asio::buffer(&first, 1), buffers) == 1 &&
           first == kCloseFrameStart;
  }
  // Notes how the library's last write ended: short (the rest of its frame follows) or not.
  void library_wrote(bool short_write) { library_frame_continues_ = short_write; }
  bool library_frame_continues() const { return library_frame_continues_; }

 private:
  static constexpr std::uint8_t kCloseFrameStart = 0x88;
  std::array<std::array<std::uint8_t, 10>, kMaxMessages> headers_{};
  std::array<boost::asio::const_buffer, 2 * kMaxMessages> buffers_{};
  bool library_frame_continues_ = false;
};

}  // namespace calvenmoor
