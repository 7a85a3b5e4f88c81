#pragma once
// Pieces shared by the LAN benchmarks: a LAN daemon in a child process of its own (so its
// peak memory and its CPU time can be read apart from the load client's), phones with known
// key pairs that the daemon already trusts, the bare cost floor of one download chunk, and an
// optional perf profile of the daemon.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_util.hpp"
#include "files/command_protocol.hpp"
#include "files/transfer_registry.hpp"
#include "identity/base64.hpp"
#include "identity/crypto_state.hpp"
#include "wire/envelope.hpp"
#include "identity/trusted_devices.hpp"
#include "lan/daemon.hpp"
#include "platform/large_buffers.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "support/test_state.hpp"
#include "util/spawn.hpp"

namespace calvenmoor::bench {

inline SecretKey phone_secret(int index) {
  SecretKey key{};
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(&index), sizeof index, nullptr, 0);
  return key;
}
inline std::string phone_id(int index) { return "bench-phone-" + std::to_string(index); }

// A LAN daemon serving `shared_root` in a forked child, with `phones` bench phones pinned
// and trusted. Fork before any thread is started.
class DaemonProcess {
 public:
  // `at_start`, when given, runs first in the child, as the program's own start would.
  DaemonProcess(const std::filesystem::path& shared_root, const std::filesystem::path& data_dir, int phones,
                unsigned workers, void (*at_start)() = nullptr) {
    randombytes_buf(secret_.data(), secret_.size());
    pc_key_ = derive_public_key(secret_);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    endpoint_ = {boost::asio::ip::address_v4::loopback(), ntohs(address.sin_port)};
    int control[2];
    if (::pipe(control) != 0) throw std::runtime_error("pipe");
    child_ = ::fork();
    if (child_ == 0) {
      map_large_buffers_apart();  // as the program's start does
      if (at_start != nullptr) at_start();
      ::close(control[1]);
      serve(listener, control[0], shared_root, data_dir, phones, workers);
    }
    ::close(listener);
    ::close(control[0]);
    control_ = control[1];
  }

  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
  const PublicKey& pc_key() const { return pc_key_; }
  pid_t pid() const { return child_; }

  // Ends the child; its peak resident memory in KiB.
  long stop() {
    ::close(control_);
    int status = 0;
    rusage usage{};
    ::wait4(child_, &status, 0, &usage);
    return usage.ru_maxrss;
  }

 private:
  [[noreturn]] void serve(int listener, int control, const std::filesystem::path& shared_root,
                          const std::filesystem::path& data_dir, int phones, unsigned workers) {
    int null_fd = ::open("/dev/null", O_WRONLY);  // the daemon's lines are not part of the figures
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    std::filesystem::create_directories(data_dir);
    TrustedDeviceStore store(data_dir / "trusted_devices.json");
    PeerMap peers;
    std::vector<TrustedDevice> trusted;
    for (int i = 0; i < phones; ++i) {
      peers[phone_id(i)] = derive_public_key(phone_secret(i));
      trusted.push_back({phone_id(i), 1});
    }
    save_trusted_devices(store, trusted);
    ::setenv("XDG_DATA_HOME", data_dir.c_str(), 1);
    auto state = make_test_state({.device_id = "bench-pc",
                                  .secret_key = secret_,
                                  .trusted_file = store.file(),
                                  .peers = std::move(peers),
                                  .shared_folders = {shared_root}});
    auto runtime = ProgramRuntime::create(workers);
    boost::asio::ip::tcp::acceptor acceptor((*runtime)->executor());
    acceptor.assign(boost::asio::ip::tcp::v4(), listener);
    spawn_task((*runtime)->executor(), accept_lan_connections(std::move(acceptor), state), "LAN accept loop");
    char byte;
    while (::read(control, &byte, 1) > 0) {
    }
    std::_Exit(0);
  }

  SecretKey secret_{};
  PublicKey pc_key_{};
  boost::asio::ip::tcp::endpoint endpoint_;
  pid_t child_ = -1;
  int control_ = -1;
};

// A phone that the daemon trusts, on a blocking Beast client.
class BenchPhone {
 public:
  BenchPhone(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& daemon, int index,
             const PublicKey& pc_key)
      : socket_(io), index_(index), key_(*box_key(phone_secret(index), pc_key)) {
    // Each phone at an address of its own (127.1.0.1 and up), as on a LAN: the daemon bounds
    // the connections that wait unauthenticated per address.
    auto& tcp = socket_.next_layer();
    tcp.open(boost::asio::ip::tcp::v4());
    tcp.bind({boost::asio::ip::address_v4(0x7F010001u + static_cast<std::uint32_t>(index)), 0});
    tcp.connect(daemon);
    socket_.handshake("127.0.0.1", "/");
    socket_.auto_fragment(false);
    socket_.read_message_max(64 * 1024 * 1024);
    socket_.write_buffer_bytes(1 << 20);  // a client masks through this buffer: large writes, few calls
  }

  // Handshake as a trusted device with its pinned key: HANDSHAKE_ACK and CONFIG follow.
  void handshake() {
    Json hello = {{"type", "HANDSHAKE"}, {"deviceId", phone_id(index_)},
                  {"publicKey", encode_key(derive_public_key(phone_secret(index_)))}};
    send(hello.dump());
    if (open_envelope(read()).value("type", "") != "HANDSHAKE_ACK") throw std::runtime_error("no HANDSHAKE_ACK");
    if (open_envelope(read()).value("type", "") != "CONFIG") throw std::runtime_error("no CONFIG");
  }

  void send(const std::string& text) {
    socket_.text(true);
    socket_.write(boost::asio::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    socket_.binary(true);
    socket_.write(boost::asio::buffer(bytes));
  }
  void send_command(const Json& command) { send(*seal_to_envelope_text(key_, command.dump())); }

  // The next message's text (valid until the next read). Read frame by frame off the TCP
  // stream: the daemon sends each message as one unmasked frame, and skipping the client
  // library's UTF-8 check keeps the load client from being what is measured.
  std::string_view read() {
    read_into(message_);
    return message_;
  }
  // The same, into a buffer of the caller's (so a message can be handed to another thread).
  void read_into(std::string& message) {
    auto& tcp = socket_.next_layer();
    unsigned char header[10];
    boost::asio::read(tcp, boost::asio::buffer(header, 2));
    if ((header[0] & 0x0F) == 0x8) throw std::runtime_error("closed");
    std::uint64_t length = header[1] & 0x7F;
    if (length >= 126) {
      const std::size_t extra = length == 126 ? 2 : 8;
      boost::asio::read(tcp, boost::asio::buffer(header + 2, extra));
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | header[2 + i];
    }
    message.resize(length);
    boost::asio::read(tcp, boost::asio::buffer(message));
  }

  std::string open(std::string_view nonce, std::string_view ciphertext) const {
    auto plain = decrypt_message(key_, nonce, ciphertext);
    if (!plain) throw std::runtime_error(plain.error());
    return std::move(*plain);
  }
  Json open_envelope(std::string_view text) const {
    Json envelope = Json::parse(text);
    return Json::parse(open(envelope.at("nonce").get<std::string>(), envelope.at("ciphertext").get<std::string>()));
  }

  // Opens a FILE_CHUNK fully, as a phone does: the envelope, then the chunk's own sealing,
  // both from base64. Its bytes, or nothing when it is not chunk `expected_index`. The members
  // are found by their text: the daemon writes them in a fixed order. Thread-safe.
  std::optional<std::string> open_chunk(std::string_view text, std::uint64_t expected_index) const {
    const auto envelope = sealed_member(text, "ciphertext");
    if (!envelope) return std::nullopt;
    std::string inner = open(envelope->nonce, envelope->sealed);
    const std::string_view index_key = "{\"chunkIndex\":";
    if (!inner.starts_with(index_key) || !inner.ends_with(",\"type\":\"FILE_CHUNK\"}")) return std::nullopt;
    std::uint64_t index = 0;
    std::from_chars(inner.data() + index_key.size(), inner.data() + inner.size(), index);
    if (index != expected_index) return std::nullopt;
    const auto data = sealed_member(inner, "data");
    if (!data) return std::nullopt;
    return open(data->nonce, data->sealed);
  }

  // Opens a FILE_CHUNK fully and checks its bytes against the pattern at `offset`.
  bool check_chunk(std::string_view text, std::uint64_t offset, std::uint64_t expected_index) const {
    auto opened = open_chunk(text, expected_index);
    if (!opened) return false;
    const std::string& bytes = *opened;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != pattern_byte(offset + i)) return false;
    }
    return true;
  }

  // The base64 of a sealed text under `key` and the nonce that follows it. The daemon writes
  // the key near the start, the nonce right after the sealed text and only short members
  // after that, so both are found from the ends without scanning the long text.
  struct SealedMember {
    std::string_view sealed;
    std::string_view nonce;
  };
  static std::optional<SealedMember> sealed_member(std::string_view text, std::string_view key) {
    const std::string marker = "\"" + std::string(key) + "\":\"";
    constexpr std::string_view kNonceMarker = "\",\"nonce\":\"";
    const auto begin = text.find(marker);
    const auto end = text.rfind(kNonceMarker);
    if (begin == std::string_view::npos || end == std::string_view::npos || begin + marker.size() > end) {
      return std::nullopt;
    }
    const auto value = begin + marker.size();
    const auto nonce = end + kNonceMarker.size();
    const auto nonce_end = text.find('"', nonce);
    if (nonce_end == std::string_view::npos) return std::nullopt;
    return SealedMember{text.substr(value, end - value), text.substr(nonce, nonce_end - nonce)};
  }

 private:
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_;
  std::string message_;
  int index_;
  BoxKey key_;
};

struct CostFloor {
  double bytes_per_second;
  double cpu_seconds_per_gb;
};

// The bare single-thread cost of what one download chunk needs: read 512 KiB, seal, base64,
// build the FILE_CHUNK text, seal, base64 — with reused buffers.
inline CostFloor chunk_cost_floor(const std::filesystem::path& file, std::uint64_t bytes) {
  const BoxKey key(*box_key(phone_secret(0), derive_public_key(phone_secret(1))));
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::string chunk(16 + STREAM_CHUNK_SIZE, '\0'), inner, out;
  unsigned char nonce[24];
  auto start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  std::uint64_t done = 0;
  for (std::uint64_t index = 0; done < bytes; ++index) {
    ssize_t n = ::pread(fd, chunk.data() + 16, STREAM_CHUNK_SIZE, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
    auto* data = reinterpret_cast<unsigned char*>(chunk.data());
    randombytes_buf(nonce, sizeof nonce);
    crypto_secretbox_easy(data, data + 16, static_cast<std::size_t>(n), nonce, key.bytes().data());
    inner.assign(16, '\0');
    inner.append("{\"chunkIndex\":").append(std::to_string(index)).append(",\"data\":\"");
    base64_encode_append({chunk.data(), static_cast<std::size_t>(n) + 16}, inner);
    inner.append("\",\"nonce\":\"");
    base64_encode_append({reinterpret_cast<char*>(nonce), sizeof nonce}, inner);
    inner.append("\",\"transferId\":\"abcdefghijklmnop\",\"type\":\"FILE_CHUNK\"}");
    auto* text = reinterpret_cast<unsigned char*>(inner.data());
    randombytes_buf(nonce, sizeof nonce);
    crypto_secretbox_easy(text, text + 16, inner.size() - 16, nonce, key.bytes().data());
    out.assign("{\"ciphertext\":\"");
    base64_encode_append(inner, out);
    out.append("\",\"nonce\":\"");
    base64_encode_append({reinterpret_cast<char*>(nonce), sizeof nonce}, out);
    out.append("\"}");
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return {static_cast<double>(done) / wall, cpu / (static_cast<double>(done) / 1e9)};
}

// With CALVENMOOR_BENCH_PERF set to a folder, records a call-graph profile of process `pid`
// (perf record -g) into <folder>/<name>.data from construction to destruction; otherwise does
// nothing. Read it with: perf report -i <file> --no-children --stdio
class PerfRecording {
 public:
  static bool wanted() { return std::getenv("CALVENMOOR_BENCH_PERF") != nullptr; }

  PerfRecording(pid_t pid, const std::string& name) {
    if (!wanted()) return;
    const std::string output = std::string(std::getenv("CALVENMOOR_BENCH_PERF")) + "/" + name + ".data";
    const std::string target = std::to_string(pid);
    perf_ = ::fork();
    if (perf_ == 0) {
      ::execlp("perf", "perf", "record", "-q", "-g", "-p", target.c_str(), "-o", output.c_str(), nullptr);
      std::_Exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // perf attaches to every thread
  }
  ~PerfRecording() {
    if (perf_ <= 0) return;
    ::kill(perf_, SIGINT);
    int status = 0;
    ::waitpid(perf_, &status, 0);
  }
  PerfRecording(const PerfRecording&) = delete;
  PerfRecording& operator=(const PerfRecording&) = delete;

 private:
  pid_t perf_ = -1;
};

}  // namespace calvenmoor::bench
