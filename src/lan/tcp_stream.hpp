#pragma once
// The TCP side of one LAN WebSocket. The connection's writer sends each message as one
// unmasked frame, and the messages waiting together in one write, in as few system calls as
// the socket allows (the WebSocket library hands the socket 64 KiB at a time, one completion
// each, which made large downloads pay per piece).
// The library still writes its own frames (the opening handshake's answer, pongs, close), so
// the two take turns: a library write that starts during a message waits for the message's
// end, and a message waits while a library frame is on its way (those are small).
// Reads are the library's, each marked as a continuation of the one before.
// Once the library starts a closing handshake (its close frame), the socket is closed when the
// handshake has not ended within the closing timeout: a phone that has stopped reading would
// otherwise hold the close frame behind a message for good, and its teardown with it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "lan/frame_writer.hpp"

namespace calvenmoor {

// A read's completion handler marked as a continuation. The library's reads are steps of its
// own reads of whole frames, so a read that completes at once runs its handler next on the
// same thread instead of waking another worker for it. The executor, allocator and
// cancellation slot are the wrapped handler's.
template <typename Handler>
struct ContinuedRead {
  Handler handler;
  void operator()(boost::system::error_code error, std::size_t bytes) { std::move(handler)(error, bytes); }
  friend bool asio_handler_is_continuation(ContinuedRead*) { return true; }
};

class LanTcpStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit LanTcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  // The library's writes end after the stream when it goes first (their completion is then
  // an abort); they look at `alive_` before they touch it.
  ~LanTcpStream() { *alive_ = false; }
  LanTcpStream(const LanTcpStream&) = delete;
  LanTcpStream& operator=(const LanTcpStream&) = delete;

  void set_closing_timeout(std::chrono::steady_clock::duration timeout) { closing_timeout_ = timeout; }

  executor_type get_executor() { return socket_.get_executor(); }
  // The lowest layer, for the library's timeouts and teardown.
  boost::asio::ip::tcp::socket& next_layer() { return socket_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          socket_.async_read_some(buffers, ContinuedRead<decltype(handler)>{std::move(handler)});
        },
        token, buffers);
  }

  // The library's writes: started at once, or held until the message being written has ended.
  // They run on the connection's strand, as the writer does.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (frames_.starts_close_frame(buffers)) start_closing_deadline();
          if (!writing_message_) {
            start_library_write(buffers, std::move(handler));
            return;
          }
          held_write_ = [this, buffers, handler = std::move(handler)]() mutable {
            start_library_write(buffers, std::move(handler));
          };
        },
        token, buffers);
  }

  // One message for write_messages: its kind and its bytes.
  using Message = FrameWriter::Message;
  static constexpr std::size_t kMaxMessagesPerWrite = FrameWriter::kMaxMessages;
  // Writes up to kMaxMessagesPerWrite whole messages (the rest is left out), each as a
  // single frame, in one write; on the connection's strand.
  boost::asio::awaitable<boost::system::error_code> write_messages(std::span<const Message> messages);

 private:
  void start_closing_deadline();

  template <typename ConstBuffers, typename Handler>
  void start_library_write(const ConstBuffers& buffers, Handler handler) {
    // The library's frames are far smaller than one write; a short write means the rest of
    // the frame follows, so a message must not start before it.
    library_writing_ = true;
    socket_.async_write_some(buffers, [this, alive = alive_, size = boost::asio::buffer_size(buffers),
                                       handler = std::move(handler)](boost::system::error_code error,
                                                                     std::size_t written) mutable {
      if (*alive) {
        frames_.library_wrote(!error && written < size);
        if (!frames_.library_frame_continues()) {
          library_writing_ = false;
          library_write_done_.cancel();
        }
      }
      std::move(handler)(error, written);
    });
  }

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  boost::asio::ip::tcp::socket socket_;
  bool writing_message_ = false;
  bool library_writing_ = false;
  FrameWriter frames_;  // the messages' frames, and how the library's last write ended
  std::chrono::steady_clock::duration closing_timeout_ = std::chrono::seconds(10);
  boost::asio::steady_timer closing_deadline_{socket_.get_executor()};
  bool closing_ = false;
  // Wakes a message waiting for a library frame to go out (which waits as long as the phone
  // does not read).
  boost::asio::steady_timer library_write_done_{socket_.get_executor(), boost::asio::steady_timer::time_point::max()};
  std::move_only_function<void()> held_write_;  // at most one: the library writes one thing at a time
};

// The library tears the connection down through its lowest layer.
void teardown(boost::beast::role_type role, LanTcpStream& stream, boost::system::error_code& error);

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type role, LanTcpStream& stream, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace calvenmoor

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, calvenmoor::ContinuedRead<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const calvenmoor::ContinuedRead<Handler>& read) noexcept {
    return Associator<Handler, DefaultCandidate>::get(read.handler);
  }
  static auto get(const calvenmoor::ContinuedRead<Handler>& read, const DefaultCandidate& candidate) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(read.handler, candidate)) {
    return Associator<Handler, DefaultCandidate>::get(read.handler, candidate);
  }
};
