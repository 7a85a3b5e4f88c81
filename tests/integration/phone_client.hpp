#pragma once
// A phone for tests: a Beast WebSocket client with its own key pair that speaks the LAN
// protocol (handshake, sealed commands, upload frames) to a daemon on this machine.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "identity/keys.hpp"
#include "util/json.hpp"

namespace calvenmoor::testing {

struct PhoneMessage {
  bool text = true;
  std::string payload;
};

class Phone {
 public:
  // Connects (from the loopback address `from`, when given) and completes the WebSocket
  // opening handshake; throws on failure.
  Phone(const boost::asio::ip::tcp::endpoint& daemon, std::string device_id, const PublicKey& pc_key,
        const std::optional<boost::asio::ip::address>& from = std::nullopt);
  ~Phone();

  const std::string& device_id() const { return device_id_; }
  const SecretKey& secret_key() const { return secret_; }
  const PublicKey& public_key() const { return public_; }
  // Takes another phone's key pair (the same device on a new connection).
  void use_secret_key(const SecretKey& secret);

  void send_text(std::string_view text);
  void send_binary(std::string_view bytes);
  // A WebSocket ping; its pong is counted while messages are read.
  void send_ping();
  int pongs_received() const { return pongs_; }
  // Writes bytes straight onto the TCP stream (hand-made frames).
  void send_raw(std::string_view bytes);
  // The next message; nothing when the connection ends or `timeout` passes.
  std::optional<PhoneMessage> read(std::chrono::seconds timeout = std::chrono::seconds(30));
  // Reads until the daemon ends the connection: the number of messages read before its end;
  // nothing when it is still open after `limit`.
  std::optional<std::size_t> messages_until_end(std::chrono::seconds limit = std::chrono::seconds(60));
  // The next message as JSON (a null value when there is none or it is not JSON text).
  Json read_json();
  // Sends PING and reads the next message: true when it is the PONG. Since the daemon answers
  // in order, this also shows that nothing was answered before it.
  bool next_is_pong();

  // HANDSHAKE with this phone's id and key, and "otp" when given.
  void send_handshake(const std::optional<std::string>& otp = std::nullopt);
  // Handshake, then HANDSHAKE_ACK and CONFIG read and opened; false when either is missing.
  bool pair(const std::optional<std::string>& otp = std::nullopt);

  // Seals with the box key of this phone and the PC.
  std::string seal(std::string_view plaintext) const;
  void send_command(const Json& command);
  // Opens an envelope text (or a FILE_CHUNK "data" with its "nonce"); throws when it does not open.
  std::string open(std::string_view nonce, std::string_view ciphertext) const;
  Json open_envelope(const std::string& envelope_text) const;
  // Reads the next message and opens it; throws when none comes within `timeout`.
  Json read_sealed(std::chrono::seconds timeout = std::chrono::seconds(30));

  void close();
  // This phone's end of its TCP connection.
  boost::asio::ip::tcp::endpoint local_endpoint() const { return socket_.next_layer().local_endpoint(); }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_;
  boost::beast::flat_buffer buffer_;
  std::string device_id_;
  PublicKey pc_key_;
  SecretKey secret_{};
  PublicKey public_{};
  int pongs_ = 0;
  bool ended_ = false;  // a read failed: the connection has ended
};

}  // namespace calvenmoor::testing
