// One LAN connection fed a sequence of frames from a phone (see frames.hpp), over a real
// WebSocket on loopback (run it inside scripts/in-netns.sh). Kind % 3: 0 a text message,
// 1 a binary one, 2 a text sealed as phone-1 seals its commands. "@root" stands for the shared
// root (shared_root.hpp). Each connection comes from an address of its own and sends at most
// three handshakes, so refused handshakes never wait their turn. Once the phone has closed
// the connection and the session has ended, no device is left connected, no upload is left in
// the registry and no temporary file in the root.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "device_fixture.hpp"
#include "files/transfer_registry.hpp"
#include "frames.hpp"
#include "shared_root.hpp"
#include "run_task.hpp"
#include "wire/envelope.hpp"
#include "lan/daemon.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace {

using namespace calvenmoor;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHandshakes = 3;

// 127.a.b.c with a, b, c in 1..254: a new source address for each connection.
asio::ip::address_v4 next_source_address() {
  static std::uint32_t count = 0;
  const std::uint32_t n = count++;
  return asio::ip::address_v4((127u << 24) | ((1 + n / (254 * 254) % 254) << 16) | ((1 + n / 254 % 254) << 8) |
                              (1 + n % 254));
}

struct PhoneMessage {
  bool text = true;
  std::string bytes;
};

std::vector<PhoneMessage> phone_messages(const std::vector<fuzzing::Frame>& frames, const std::string& root) {
  const auto key = box_key(fuzzing::kPhoneSecret, derive_public_key(fuzzing::kPcSecret));
  std::vector<PhoneMessage> messages;
  std::size_t handshakes = 0;
  for (const auto& frame : frames) {
    const int kind = frame.kind % 3;
    std::string bytes = kind == 1 ? fuzzing::frame_with_root(frame.bytes, root) : fuzzing::with_root(frame.bytes, root);
    if (kind == 1) {
      messages.push_back({false, std::move(bytes)});
    } else if (kind == 2) {
      if (auto sealed = seal_to_envelope_text(*key, bytes)) messages.push_back({true, std::move(*sealed)});
    } else {
      auto value = parse_lenient(bytes);
      if (value && value->is_object() && has_type(*value, "HANDSHAKE") && ++handshakes > kMaxHandshakes) continue;
      messages.push_back({true, std::move(bytes)});
    }
  }
  return messages;
}

asio::awaitable<void> read_until_closed(websocket::stream<tcp::socket>& phone) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await phone.async_read(buffer, kAwait);
    if (error) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> run_phone(tcp::endpoint daemon, std::vector<PhoneMessage> messages) {
  auto executor = co_await asio::this_coro::executor;
  websocket::stream<tcp::socket> phone(executor);
  auto& socket = phone.next_layer();
  socket.open(tcp::v4());
  socket.bind({next_source_address(), 0});
  socket.set_option(tcp::no_delay(true));
  if (auto [error] = co_await socket.async_connect(daemon, kAwait); error) std::abort();
  if (auto [error] = co_await phone.async_handshake("127.0.0.1", "/", kAwait); error) std::abort();
  // The phone reads all along, so that the daemon's answers never hold up its reading.
  asio::steady_timer reader_ended(executor, asio::steady_timer::time_point::max());
  bool read_done = false;
  asio::co_spawn(executor, read_until_closed(phone), [&](std::exception_ptr) {
    read_done = true;
    reader_ended.cancel();
  });
  for (const auto& message : messages) {
    phone.text(message.text);
    if (auto [error, written] = co_await phone.async_write(asio::buffer(message.bytes), kAwait); error) break;
  }
  // The reader ends with the closing handshake, or at once if the daemon failed the connection.
  auto [close_error] = co_await phone.async_close(websocket::close_code::normal, kAwait);
  (void)close_error;
  if (!read_done) co_await reader_ended.async_wait(kAwait);
}

asio::awaitable<void> serve_one(tcp::acceptor& acceptor, std::shared_ptr<CryptoState> state) {
  auto [error, stream] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kAwait);
  if (error) std::abort();
  // As the daemon accepts its connections: no Nagle delay behind small answers.
  stream.set_option(tcp::no_delay(true));
  auto socket = std::make_shared<LanWebSocket>(std::move(stream));
  co_await handle_lan_connection(std::move(socket), std::move(state), LanConnectionLimits{}, std::nullopt);
}

void abort_on_exception(std::exception_ptr error) {
  if (error) std::abort();
}

asio::awaitable<void> expect_no_uploads(std::shared_ptr<TransferRegistry> registry) {
  auto uploads = co_await registry->uploads.read();
  if (!uploads->empty() || !registry->starting.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = fuzzing::make_fixture_state(std::chrono::seconds(0));
  const std::filesystem::path root = fuzzing::make_shared_root();
  state->shared_folders.set({root});
  auto messages = phone_messages(fuzzing::split_frames(data, size, 64), root.string());
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    int ended = 0;
    auto end = [&](std::exception_ptr error) {
      abort_on_exception(error);
      ++ended;
    };
    asio::co_spawn(io, serve_one(acceptor, state), end);
    asio::co_spawn(io, run_phone(acceptor.local_endpoint(), std::move(messages)), end);
    while (ended < 2) {
      if (io.run_one() == 0) std::abort();  // out of work with the phone or the session still going
    }
    // What the session started beside it (downloads, the blocking calls of their files) runs
    // on until nothing more is ready; timers left (the summing of refusal lines) go with `io`.
    do {
      shared_blocking_pool().join();
    } while (io.poll() > 0);
  }
  if (!state->connected_peers.copy().empty()) __builtin_trap();
  fuzzing::run_task(expect_no_uploads(state->transfers));
  if (fuzzing::holds_upload_temporary(root)) __builtin_trap();
  return 0;
}
