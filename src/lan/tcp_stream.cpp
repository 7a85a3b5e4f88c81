#include "lan/tcp_stream.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace calvenmoor {
namespace {

constexpr std::uint8_t kFinalFrame = 0x80;
constexpr std::uint8_t kTextFrame = 0x1;
constexpr std::uint8_t kBinaryFrame = 0x2;

// The header of one unmasked frame (a server's) of `size` bytes; its length.
std::size_t write_frame_header(bool text, std::size_t size, std::array<std::uint8_t, 10>& header) {
  header[0] = kFinalFrame | (text ? kTextFrame : kBinaryFrame);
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

// Hands the socket everything that is left at each step (the default stops at 64 KiB).
std::size_t whole_rest(const boost::system::error_code& error, std::size_t) {
  return error ? 0 : std::numeric_limits<std::size_t>::max();
}

}  // namespace

boost::asio::awaitable<boost::system::error_code> LanTcpStream::write_messages(std::span<const Message> messages) {
  while (library_writing_) {
    library_write_done_.expires_at(boost::asio::steady_timer::time_point::max());
    co_await library_write_done_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  const std::size_t count = std::min(messages.size(), kMaxMessagesPerWrite);
  std::array<std::array<std::uint8_t, 10>, kMaxMessagesPerWrite> headers{};
  std::array<boost::asio::const_buffer, 2 * kMaxMessagesPerWrite> frames{};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t header_size = write_frame_header(messages[i].text, messages[i].payload.size(), headers[i]);
    frames[2 * i] = boost::asio::buffer(headers[i].data(), header_size);
    frames[2 * i + 1] = boost::asio::buffer(messages[i].payload);
  }
  writing_message_ = true;
  auto [error, written] = co_await boost::asio::async_write(socket_, std::span(frames.data(), 2 * count), whole_rest,
                                                            boost::asio::as_tuple(boost::asio::use_awaitable));
  writing_message_ = false;
  if (held_write_) std::exchange(held_write_, nullptr)();
  co_return error;
}

void LanTcpStream::start_closing_deadline() {
  if (closing_) return;
  closing_ = true;
  closing_deadline_.expires_after(closing_timeout_);
  closing_deadline_.async_wait([this, alive = alive_](boost::system::error_code error) {
    if (error || !*alive) return;
    // Ends the message being written, the close frame behind it and the teardown's wait.
    boost::system::error_code ignored;
    socket_.close(ignored);
  });
}

void teardown(boost::beast::role_type role, LanTcpStream& stream, boost::system::error_code& error) {
  boost::beast::websocket::teardown(role, stream.next_layer(), error);
}

}  // namespace calvenmoor
