// The end-to-end tests' phone: the webrtcbin test phone behind a signaling client of its own.
//   test_phone keygen
//       prints a new secret key and its public key, standard base64, one per line
//   test_phone URL ROOM PC_PUBLIC_KEY SECRET_KEY FOLDER FILE OUT
//       connects to the signaling server at URL (wss://, verified against OpenSSL's default
//       trust store, so SSL_CERT_FILE names the test's CA), registers as "env-peer", joins ROOM,
//       offers, opens the data channel, sends a sealed READ_DIR of FOLDER and prints the opened
//       reply as "READ_DIR {json}", then a sealed DOWNLOAD_FILE of FILE: prints the opened
//       FILE_START as "FILE_START {json}" and writes the file's bytes to OUT.
//   test_phone URL ROOM PC_PUBLIC_KEY SECRET_KEY FOLDER FILE OUT hang
//       the same up to FILE_START; once chunk bytes arrive it prints "downloading" and waits
//       for ever, still taking data, for the test to kill or stop it mid-download.
// Exits 0 when all of that arrived; otherwise prints what was missing and exits 1.
#include <sodium.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "identity/keys.hpp"
#include "wire/envelope.hpp"
#include "support/eventually.hpp"
#include "support/phone_replies.hpp"
#include "support/webrtc_test_phone.hpp"
#include "webrtc/link_settings.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using calvenmoor::Json;
using calvenmoor::testing::eventually;

constexpr const char* kPhoneId = "env-peer";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename T>
T need(std::optional<T> value, const std::string& what) {
  if (!value) throw Failure(what);
  return std::move(*value);
}

// A blocking signaling client: every frame is written before the reader thread starts, which
// then only reads, so the stream is never used by two threads at once.
class SignalingClient {
 public:
  explicit SignalingClient(const calvenmoor::SignalingEndpoint& endpoint)
      : tls_(asio::ssl::context::tls_client), ws_(io_, tls_) {
    tls_.set_default_verify_paths();
    auto& stream = ws_.next_layer();
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
    SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str());
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(beast::get_lowest_layer(ws_), resolver.resolve(endpoint.host, endpoint.port));
    stream.handshake(asio::ssl::stream_base::client);
    ws_.handshake(endpoint.host + ":" + endpoint.port, "/");
    ws_.text(true);
  }
  ~SignalingClient() {
    ::shutdown(beast::get_lowest_layer(ws_).native_handle(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }

  void send(const Json& value) { ws_.write(asio::buffer(calvenmoor::to_compact_text(value))); }
  void start_reading() {
    reader_ = std::thread([this] {
      beast::flat_buffer buffer;
      boost::system::error_code error;
      for (;;) {
        ws_.read(buffer, error);
        if (error) return;
        std::lock_guard lock(mutex_);
        frames_.push_back(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
      }
    });
  }
  std::vector<std::string> take_frames() {
    std::lock_guard lock(mutex_);
    return std::exchange(frames_, {});
  }

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> ws_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> frames_;
};

int keygen() {
  calvenmoor::SecretKey secret{};
  randombytes_buf(secret.data(), secret.size());
  std::cout << calvenmoor::encode_key(secret) << "\n"
            << calvenmoor::encode_key(calvenmoor::derive_public_key(secret)) << std::endl;
  return 0;
}

// Offer, candidates, then the PC's answer and candidates until the data channel is open.
void connect_phone(calvenmoor::testing::WebRtcTestPhone& phone, SignalingClient& signaling, const std::string& room) {
  signaling.send(Json{{"deviceId", kPhoneId}, {"type", "register-device"}});
  signaling.send(Json{{"roomId", room}, {"type", "join-room"}});
  const std::string offer = phone.create_offer();
  if (!eventually([&] { return phone.gathering_complete(); }, 30s)) throw Failure("ICE gathering did not complete");
  signaling.send(Json{{"roomId", room}, {"sdp", offer}, {"type", "offer"}});
  for (const auto& [mline, line] : phone.take_candidates()) {
    Json inner{{"candidate", line}, {"sdpMLineIndex", mline}, {"sdpMid", phone.mid_of(mline)}};
    signaling.send(Json{{"candidate", std::move(inner)}, {"roomId", room}, {"type", "ice-candidate"}});
  }
  signaling.start_reading();
  bool answered = false;
  const bool open = eventually([&] {
    for (const auto& frame : signaling.take_frames()) {
      auto message = calvenmoor::parse_lenient(frame);
      if (!message || !message->is_object()) continue;
      const std::string type = message->value("type", std::string());
      if (type == "answer") {
        phone.set_answer(message->value("sdp", std::string()));
        answered = true;
      } else if (type == "ice-candidate") {
        const Json& candidate = (*message)["candidate"];
        phone.add_candidate(candidate.value("sdpMLineIndex", 0u), candidate.value("candidate", std::string()));
      }
    }
    return answered && phone.channel_open();
  }, 60s);
  if (!answered) throw Failure("no answer from the PC");
  if (!open) throw Failure("the data channel did not open");
}

std::string open_sealed(const calvenmoor::BoxKey& key, const std::string& envelope_text) {
  auto envelope = calvenmoor::EncryptedEnvelope::from_json(calvenmoor::parse_lenient(envelope_text).value_or(Json()));
  if (!envelope) throw Failure("not a sealed envelope: " + envelope_text);
  auto plaintext = calvenmoor::decrypt_message(key, envelope->nonce, envelope->ciphertext);
  if (!plaintext) throw Failure("cannot open a reply: " + plaintext.error());
  return *plaintext;
}

// The framed text replies once there are `count` of them.
std::vector<std::string> replies(calvenmoor::testing::WebRtcTestPhone& phone, std::size_t count, const std::string& what) {
  std::vector<std::string> texts;
  if (!eventually([&] { return (texts = calvenmoor::testing::framed_texts(phone.received())).size() >= count; }, 60s)) {
    throw Failure("no " + what);
  }
  return texts;
}

int run_phone(char** argv, bool hang) {
  const std::string url = argv[0], room = argv[1], folder = argv[4], file = argv[5], out = argv[6];
  const auto pc_key = need(calvenmoor::decode_key(argv[2]), "PC_PUBLIC_KEY is not a key");
  const auto secret = need(calvenmoor::decode_key(argv[3]), "SECRET_KEY is not a key");
  auto endpoint = calvenmoor::parse_signaling_url(url);
  if (!endpoint) throw Failure("URL: " + endpoint.error());
  auto key = calvenmoor::box_key(secret, pc_key);
  if (!key) throw Failure(key.error());
  auto seal = [&](const Json& command) {
    auto sealed = calvenmoor::seal_to_envelope_text(*key, calvenmoor::to_compact_text(command));
    if (!sealed) throw Failure(sealed.error());
    return *sealed;
  };

  gst_init(nullptr, nullptr);
  calvenmoor::testing::WebRtcTestPhone phone;
  SignalingClient signaling(*endpoint);
  connect_phone(phone, signaling, room);
  std::cout << "data channel open" << std::endl;

  phone.send_text(seal(Json{{"action", "READ_DIR"}, {"path", folder}}));
  std::cout << "READ_DIR " << open_sealed(*key, replies(phone, 1, "READ_DIR reply")[0]) << std::endl;

  std::atomic<bool> bytes_arrived{false};
  if (hang) phone.set_binary_sink([&](std::string_view) { bytes_arrived = true; });
  phone.send_text(seal(Json{{"action", "DOWNLOAD_FILE"}, {"path", file}}));
  std::cout << "FILE_START " << open_sealed(*key, replies(phone, 2, "FILE_START")[1]) << std::endl;
  if (hang) {
    if (!eventually([&] { return bytes_arrived.load(); }, 60s)) throw Failure("no chunk bytes arrived");
    std::cout << "downloading" << std::endl;
    for (;;) std::this_thread::sleep_for(1h);
  }
  std::optional<calvenmoor::testing::Download> download;
  if (!eventually([&] { return (download = calvenmoor::testing::complete_download(phone.received_binary())).has_value(); },
                  60s)) {
    throw Failure("the download did not arrive whole");
  }
  std::ofstream(out, std::ios::binary) << download->bytes;
  std::cout << "downloaded " << download->bytes.size() << " bytes in " << download->headers.size() << " frames"
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "keygen" && argc == 2) return keygen();
    if (argc == 8) return run_phone(argv + 1, false);
    if (argc == 9 && std::string_view(argv[8]) == "hang") return run_phone(argv + 1, true);
  } catch (const std::exception& error) {
    std::cerr << "test_phone: " << error.what() << std::endl;
    return 1;
  }
  std::cerr << "usage: test_phone keygen | test_phone URL ROOM PC_PUBLIC_KEY SECRET_KEY FOLDER FILE OUT [hang]\n";
  return 2;
}
