#include "support/signaling_server.hpp"

#include <deque>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "util/json.hpp"

namespace calvenmoor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
// Awaited operations hand back their error in a tuple instead of throwing, so any failure simply
// ends the coroutine that met it.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

struct TestSignalingServer::Session {
  Session(asio::ip::tcp::socket socket, asio::ssl::context& tls) : ws(std::move(socket), tls) {}
  beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> ws;
  std::vector<std::string> frames;
  std::deque<std::optional<Outgoing>> outbox;  // nothing: a close frame
  bool writing = false;
  std::string device_id;  // relay only, on the server's thread
  std::string room;       // empty: in no room
};

// When `port` is 0 the system picks a free one, and port_ holds the port actually bound.
TestSignalingServer::TestSignalingServer(const PemPair& certificate, unsigned short port, Mode mode)
    : mode_(mode) {
  tls_.use_certificate_chain(asio::buffer(certificate.certificate));
  tls_.use_private_key(asio::buffer(certificate.private_key), asio::ssl::context::pem);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // The accept loop is spawned before the thread starts, so run() has work and does not return at
  // once.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

// stop() abandons every pending coroutine, and join waits for run() to return.
TestSignalingServer::~TestSignalingServer() {
  io_.stop();
  thread_.join();
}

asio::awaitable<void> TestSignalingServer::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(as_result);
    // Fails once the acceptor is closed, for example by stop_accepting, which ends the loop.
    if (error) co_return;
    asio::co_spawn(io_, serve(std::make_shared<Session>(std::move(socket), tls_)), asio::detached);
  }
}

asio::awaitable<void> TestSignalingServer::serve(std::shared_ptr<Session> session) {
  // The TLS handshake comes first, then the WebSocket one. A connection that fails either is never
  // added to sessions_, so connections() counts only completed handshakes.
  if (auto [error] = co_await session->ws.next_layer().async_handshake(asio::ssl::stream_base::server, as_result);
      error) {
    co_return;
  }
  if (auto [error] = co_await session->ws.async_accept(as_result); error) co_return;
  std::size_t close_after = 0;
  std::size_t silent_after = 0;
  {
    std::lock_guard lock(mutex_);
    sessions_.push_back(session);
    // The settings are copied at handshake, so a later close_after or fall_silent_after call
    // affects only later connections.
    close_after = close_after_;
    silent_after = silent_after_;
  }
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await session->ws.async_read(buffer, as_result);
    if (error) {
      leave_room(session);
      co_return;
    }
    std::string frame = beast::buffers_to_string(buffer.data());
    // Empties the buffer so the next read holds only the next frame.
    buffer.consume(buffer.size());
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      session->frames.push_back(frame);
      count = session->frames.size();
    }
    if (mode_ == Mode::relay_rooms) relay(session, frame);
    // count is the number of frames this connection has sent. close_after 3 closes right after the
    // third frame is recorded, and 0 turns this off.
    if (close_after != 0 && count == close_after) {
      co_await session->ws.async_close(beast::websocket::close_code::normal, as_result);
      co_return;
    }
    // The session stays in `sessions_`, so its connection stays open, read by nobody.
    if (silent_after != 0 && count == silent_after) co_return;
  }
}

// One list per connection, in handshake order. Closed connections are included, since sessions_ is
// only appended to here.
std::vector<std::vector<std::string>> TestSignalingServer::received() {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::string>> out;
  for (const auto& session : sessions_) out.push_back(session->frames);
  return out;
}

std::size_t TestSignalingServer::connections() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void TestSignalingServer::send(std::string frame, bool binary) { enqueue(Outgoing{std::move(frame), binary}); }

void TestSignalingServer::close_latest() { enqueue(std::nullopt); }

// The latest session is chosen when the posted handler runs on the server's thread, not at the
// call. With no connection, the item is dropped.
void TestSignalingServer::enqueue(std::optional<Outgoing> item) {
  asio::post(io_, [this, item = std::move(item)]() mutable {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mutex_);
      if (sessions_.empty()) return;
      session = sessions_.back();
    }
    deliver(session, std::move(item));
  });
}

// On the server's thread: a connection's frames go out one at a time, in the order given.
void TestSignalingServer::deliver(const std::shared_ptr<Session>& session, std::optional<Outgoing> item) {
  session->outbox.push_back(std::move(item));
  // Only one writer coroutine runs per session, as the stream takes one write at a time. Items
  // queued while it runs are taken up by its loop.
  if (session->writing) return;
  session->writing = true;
  asio::co_spawn(io_, [session]() -> asio::awaitable<void> {
    while (!session->outbox.empty()) {
      auto next = std::move(session->outbox.front());
      session->outbox.pop_front();
      // Errors from the close or from writes are ignored, and the loop goes on with the queue.
      if (!next) {
        co_await session->ws.async_close(beast::websocket::close_code::normal, as_result);
        continue;
      }
      session->ws.binary(next->binary);
      co_await session->ws.async_write(asio::buffer(next->frame), as_result);
    }
    session->writing = false;
  }, asio::detached);
}

std::vector<std::shared_ptr<TestSignalingServer::Session>> TestSignalingServer::others_in_room(
    const std::shared_ptr<Session>& session, const std::string& room) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Session>> others;
  for (const auto& other : sessions_) {
    // An empty room matches nobody, so sessions that never joined get no relayed frames.
    if (other != session && !room.empty() && other->room == room) others.push_back(other);
  }
  return others;
}

// register-device stores the sender's id. join-room sets its room and tells the others there
// "peer-connected" with that id. Any other frame with a string roomId goes unchanged to the others
// in that frame's room, whatever room the sender joined.
void TestSignalingServer::relay(const std::shared_ptr<Session>& from, const std::string& frame) {
  auto value = parse_lenient(frame);
  if (!value || !value->is_object()) return;
  const std::string type = value->value("type", std::string());
  if (type == "register-device") {
    from->device_id = value->value("deviceId", std::string());
  } else if (type == "join-room") {
    from->room = value->value("roomId", std::string());
    const Json joined{{"peerDeviceId", from->device_id}, {"type", "peer-connected"}};
    for (const auto& other : others_in_room(from, from->room)) deliver(other, Outgoing{to_compact_text(joined), false});
  } else if (auto room = value->find("roomId"); room != value->end() && room->is_string()) {
    for (const auto& other : others_in_room(from, room->get<std::string>())) deliver(other, Outgoing{frame, false});
  }
}

void TestSignalingServer::leave_room(const std::shared_ptr<Session>& session) {
  // The others are gathered before the room is cleared; in the other order nobody would match.
  const auto others = others_in_room(session, session->room);
  session->room.clear();
  for (const auto& other : others) deliver(other, Outgoing{R"({"type":"peer-disconnected"})", false});
}

void TestSignalingServer::stop_accepting() {
  // Closing on the server's thread keeps the acceptor off two threads, and the pending accept then
  // fails.
  asio::post(io_, [this] { acceptor_.close(); });
}

// 0 turns this off. It applies to connections whose handshake completes afterwards.
void TestSignalingServer::close_after(std::size_t frames) {
  std::lock_guard lock(mutex_);
  close_after_ = frames;
}

void TestSignalingServer::fall_silent_after(std::size_t frames) {
  std::lock_guard lock(mutex_);
  silent_after_ = frames;
}

}  // namespace calvenmoor::testing
