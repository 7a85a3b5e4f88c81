/*
 * Sends the writer's batched messages as unmasked frames in one gathered write on the raw TCP
 * socket. It takes turns with Beast's own writes through writing_message_, library_writing_ and
 * one held write, and closes the socket when a closing handshake outlasts its timeout.
 */
#include "lan/tcp_stream.hpp"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace calvenmoor {
namespace {

// Hands the socket everything that is left at each step (the default stops at 64 KiB).
std::size_t whole_rest(const boost::system::error_code& error, std::size_t) {
  // Returning the largest size lets async_write hand every remaining byte to each write_some; zero
  // stops it on error.
  return error ? 0 : std::numeric_limits<std::size_t>::max();
}

}  // namespace

boost::asio::awaitable<boost::system::error_code> LanTcpStream::write_messages(std::span<const Message> messages) {
  // The timer never expires by itself; start_library_write cancels it when a library frame ends,
  // and the loop checks again.
  while (library_writing_) {
    library_write_done_.expires_at(boost::asio::steady_timer::time_point::max());
    co_await library_write_done_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  const std::span<const boost::asio::const_buffer> frames = frames_.gather(messages);
  writing_message_ = true;
  auto [error, written] = co_await boost::asio::async_write(socket_, frames, whole_rest,
                                                            boost::asio::as_tuple(boost::asio::use_awaitable));
  writing_message_ = false;
  // The held library write starts only after the whole message is out, so its frame never lands
  // inside the message's frame.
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
