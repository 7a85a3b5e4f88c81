#pragma once
// A TLS WebSocket server on 127.0.0.1 standing in for the signaling server: it records every
// frame each connection sends and lets the test send frames to, or close, the latest one. It can
// also relay, as a signaling server does, between the connections that joined one room.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "support/test_tls.hpp"

namespace calvenmoor::testing {

class TestSignalingServer {
 public:
  // `relay_rooms`, besides recording: a connection's "register-device" names it; its
  // "join-room" puts it into that room and announces {"peerDeviceId","type":"peer-connected"}
  // to the others there; any other frame with a "roomId" goes to the others in that room as it
  // is; when it ends, the others get {"type":"peer-disconnected"}.
  enum class Mode { record, relay_rooms };
  // Port 0: any free port.
  explicit TestSignalingServer(const PemPair& certificate, unsigned short port = 0, Mode mode = Mode::record);
  ~TestSignalingServer();

  unsigned short port() const { return port_; }
  // The text frames of each connection so far, one list per accepted WebSocket connection.
  std::vector<std::vector<std::string>> received();
  std::size_t connections();
  void send(std::string frame, bool binary = false);  // to the latest connection
  void close_latest();                                // a close frame to the latest connection
  void stop_accepting();
  // Each connection is closed by the server as soon as it has sent this many frames (0: never).
  void close_after(std::size_t frames);
  // Each connection falls silent once it has sent this many frames (0: never): the server reads
  // and writes nothing more on it, pings unanswered, and keeps its TCP connection open.
  void fall_silent_after(std::size_t frames);

 private:
  struct Session;
  struct Outgoing {
    std::string frame;
    bool binary;
  };
  void enqueue(std::optional<Outgoing> item);
  void deliver(const std::shared_ptr<Session>& session, std::optional<Outgoing> item);
  void relay(const std::shared_ptr<Session>& from, const std::string& frame);
  void leave_room(const std::shared_ptr<Session>& session);
  std::vector<std::shared_ptr<Session>> others_in_room(const std::shared_ptr<Session>& session,
                                                       const std::string& room);
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(std::shared_ptr<Session> session);

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::size_t close_after_ = 0;
  std::size_t silent_after_ = 0;
  const Mode mode_;
  std::thread thread_;
};

}  // namespace calvenmoor::testing
