/*
 * Drives a blocking Beast WebSocket client on its own io_context. Writes go out synchronously.
 * Each read starts an async read and runs the context for at most a timeout, cancelling the socket
 * and draining the handler when time runs out. The phone's secret key and the PC's public key give
 * the box key that seal and open use for JSON envelopes. pair sends the handshake and expects two
 * sealed replies in order, while a failed read marks the connection ended, which
 * messages_until_end waits for.
 */
#include "phone_client.hpp"

#include <sodium.h>

#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "wire/envelope.hpp"

namespace calvenmoor::testing {

Phone::Phone(const boost::asio::ip::tcp::endpoint& daemon, std::string device_id, const PublicKey& pc_key,
             const std::optional<boost::asio::ip::address>& from)
    : socket_(io_), device_id_(std::move(device_id)), pc_key_(pc_key) {
  // Each phone gets a fresh random secret, and the public key sent in the handshake is derived
  // from it.
  randombytes_buf(secret_.data(), secret_.size());
  public_ = derive_public_key(secret_);
  // Binding to port 0 before connecting fixes the source address while the OS picks the port.
  if (from) {
    socket_.next_layer().open(daemon.protocol());
    socket_.next_layer().bind({*from, 0});
  }
  socket_.next_layer().connect(daemon);
  socket_.handshake("127.0.0.1", "/");
  // With fragmentation off, each send leaves as a single WebSocket frame.
  socket_.auto_fragment(false);
  socket_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
    if (kind == boost::beast::websocket::frame_type::pong) ++pongs_;
  });
}

Phone::~Phone() { close(); }

void Phone::use_secret_key(const SecretKey& secret) {
  secret_ = secret;
  public_ = derive_public_key(secret_);
}

void Phone::send_text(std::string_view text) {
  socket_.text(true);
  socket_.write(boost::asio::buffer(text.data(), text.size()));
}

void Phone::send_binary(std::string_view bytes) {
  socket_.binary(true);
  socket_.write(boost::asio::buffer(bytes.data(), bytes.size()));
}

void Phone::send_ping() { socket_.ping({}); }

void Phone::send_raw(std::string_view bytes) {
  boost::asio::write(socket_.next_layer(), boost::asio::buffer(bytes.data(), bytes.size()));
}

std::optional<PhoneMessage> Phone::read(std::chrono::seconds timeout) {
  if (!socket_.is_open()) return std::nullopt;
  // Emptying the buffer first makes the payload hold only this message.
  buffer_.consume(buffer_.size());
  bool done = false;
  boost::system::error_code result;
  socket_.async_read(buffer_, [&](boost::system::error_code error, std::size_t) {
    done = true;
    result = error;
  });
  // run_for leaves the context stopped, so without restart the next run would return at once.
  io_.restart();
  io_.run_for(timeout);
  if (!done) {
    boost::system::error_code ignored;
    // Cancelling completes the pending read with an error, and run() then executes its handler, so
    // the handler never touches `done` and `result` after this frame returns. A timeout does not
    // set ended_.
    socket_.next_layer().cancel(ignored);
    io_.restart();
    io_.run();
    return std::nullopt;
  }
  // Any read error, including a normal close by the daemon, counts as the end.
  if (result) {
    ended_ = true;
    return std::nullopt;
  }
  return PhoneMessage{socket_.got_text(), boost::beast::buffers_to_string(buffer_.data())};
}

Json Phone::read_json() {
  auto message = read();
  if (!message || !message->text) return nullptr;
  auto parsed = parse_lenient(message->payload);
  return parsed ? *parsed : Json(nullptr);
}

std::optional<std::size_t> Phone::messages_until_end(std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::size_t messages = 0;
  // Each read waits for the remaining time plus one second, truncated to seconds: with 2.7 s left
  // it waits 3 s. Timed-out reads are not counted.
  while (!ended_ && std::chrono::steady_clock::now() < give_up) {
    if (read(std::chrono::duration_cast<std::chrono::seconds>(give_up - std::chrono::steady_clock::now()) +
             std::chrono::seconds(1))) {
      ++messages;
    }
  }
  if (!ended_) return std::nullopt;
  return messages;
}

bool Phone::next_is_pong() {
  send_text(R"({"type":"PING"})");
  auto message = read();
  return message && message->text && message->payload == R"({"type":"PONG"})";
}

void Phone::send_handshake(const std::optional<std::string>& otp) {
  Json hello = {{"type", "HANDSHAKE"}, {"deviceId", device_id_}, {"publicKey", encode_key(public_)}};
  if (otp) hello["otp"] = *otp;
  send_text(hello.dump());
}

bool Phone::pair(const std::optional<std::string>& otp) {
  send_handshake(otp);
  try {
    Json ack = read_sealed();
    Json config = read_sealed();
    // ACK must come before CONFIG; a missing message or an envelope that does not open throws and
    // gives false.
    return ack.value("type", "") == "HANDSHAKE_ACK" && config.value("type", "") == "CONFIG";
  } catch (const std::exception&) {
    return false;
  }
}

std::string Phone::seal(std::string_view plaintext) const {
  // The key is derived on every call from the current secret, so use_secret_key takes effect at
  // once.
  auto key = box_key(secret_, pc_key_);
  auto envelope = seal_to_envelope_text(*key, plaintext);
  if (!envelope) throw std::runtime_error(envelope.error());
  return *envelope;
}

void Phone::send_command(const Json& command) { send_text(seal(command.dump())); }

std::string Phone::open(std::string_view nonce, std::string_view ciphertext) const {
  auto key = box_key(secret_, pc_key_);
  auto plain = decrypt_message(*key, nonce, ciphertext);
  if (!plain) throw std::runtime_error(plain.error());
  return *plain;
}

Json Phone::open_envelope(const std::string& envelope_text) const {
  Json envelope = Json::parse(envelope_text);
  return Json::parse(open(envelope.at("nonce").get<std::string>(), envelope.at("ciphertext").get<std::string>()));
}

Json Phone::read_sealed(std::chrono::seconds timeout) {
  auto message = read(timeout);
  if (!message || !message->text) throw std::runtime_error("no sealed message");
  return open_envelope(message->payload);
}

void Phone::close() {
  boost::system::error_code ignored;
  // Errors are ignored, so the destructor can close a socket that close() already shut.
  socket_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.next_layer().close(ignored);
}

}  // namespace calvenmoor::testing
