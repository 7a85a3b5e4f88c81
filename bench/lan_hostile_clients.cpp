// What hostile or vanished clients cost the LAN daemon (in a child process), each against a
// baseline measured in the same run:
//  - five phones that each start a 256 MiB download, stop reading and disconnect: the
//    daemon's resident memory and its descriptors on the file afterwards, against idle;
//  - eight strangers that each send one 16 MiB array of empty objects before any HANDSHAKE:
//    the daemon's peak resident memory, against its peak before them;
//  - 2,000 silent connections (half TCP only, half WebSocket opened) while the daemon starts
//    with a soft descriptor limit of 1,024: a real phone's time to its first answer, against
//    the same with no silent connections;
//  - strangers at 40 addresses that keep 19,000 idle connections open, reconnecting as soon as
//    they are closed: the daemon's descriptors, and a trusted phone's time to HANDSHAKE_ACK,
//    against the same with no strangers;
//  - strangers that send refused handshakes with 60 KB device ids one after another (32
//    connections from one address, and 4 from each of 8 more): a trusted phone's time to
//    HANDSHAKE_ACK, against the same with no strangers, and the refusals answered a second.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "bench_util.hpp"
#include "lan_bench.hpp"
#include "platform/descriptor_limit.hpp"
#include "support/stranger_flood.hpp"

namespace {

using namespace calvenmoor;
using boost::asio::ip::tcp;

long status_kib(pid_t pid, std::string_view key) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string word;
  while (status >> word) {
    if (word == key) {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

// The child's descriptors open on `path` and the sum of their read positions.
std::pair<int, long long> descriptors_on(pid_t pid, const std::filesystem::path& path) {
  int count = 0;
  long long positions = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) != path) continue;
    ++count;
    std::ifstream info(fmt::format("/proc/{}/fdinfo/{}", pid, entry.path().filename().string()));
    std::string key;
    long long position = 0;
    while (info >> key && key != "pos:") {
    }
    info >> position;
    positions += position;
  }
  return {count, positions};
}

void vanished_downloads(const std::filesystem::path& scratch) {
  const auto shared = scratch / "share-downloads";
  std::filesystem::create_directories(shared);
  const auto file = shared / "big.bin";
  std::ofstream(file).close();
  std::filesystem::resize_file(file, 256ull << 20);
  constexpr int kPhones = 5;
  bench::DaemonProcess daemon(shared, scratch / "data-downloads", kPhones, 0);
  boost::asio::io_context io;
  std::vector<std::unique_ptr<bench::BenchPhone>> phones;
  for (int i = 0; i < kPhones; ++i) {
    phones.push_back(std::make_unique<bench::BenchPhone>(io, daemon.endpoint(), i, daemon.pc_key()));
    phones.back()->handshake();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idle_kib = status_kib(daemon.pid(), "VmRSS:");
  for (auto& phone : phones) {
    phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "big.bin"}});
    phone->read();  // FILE_START; nothing more is read
  }
  // Wait until every stream has stopped reading the file: queues and socket buffers are full.
  for (auto before = descriptors_on(daemon.pid(), file);;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto now = descriptors_on(daemon.pid(), file);
    if (now == before && now.first == kPhones) break;
    before = now;
  }
  const long stalled_kib = status_kib(daemon.pid(), "VmRSS:");
  phones.clear();  // the phones vanish
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long after_kib = status_kib(daemon.pid(), "VmRSS:");
  const int open_after = descriptors_on(daemon.pid(), file).first;
  daemon.stop();
  fmt::print("five vanished 256 MiB downloads: RSS idle {} MiB, stalled {} MiB, 3 s after the phones left {} MiB "
             "(+{} MiB, {:.2f}x idle); descriptors still open on the file: {}\n",
             idle_kib / 1024, stalled_kib / 1024, after_kib / 1024, (after_kib - idle_kib) / 1024,
             static_cast<double>(after_kib) / idle_kib, open_after);
}

void strangers(const std::filesystem::path& scratch) {
  const auto shared = scratch / "share-strangers";
  std::filesystem::create_directories(shared);
  bench::DaemonProcess daemon(shared, scratch / "data-strangers", 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before_kib = status_kib(daemon.pid(), "VmHWM:");
  std::string array = "[";
  while (array.size() < 16 * 1024 * 1024 - 4) array.append("{},");
  array.append("{}]");
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      boost::asio::io_context io;
      boost::beast::websocket::stream<tcp::socket> socket(io);
      socket.next_layer().connect(daemon.endpoint());
      socket.handshake("127.0.0.1", "/");
      boost::system::error_code error;
      socket.write(boost::asio::buffer(array), error);
      // Then a PING; its answer (or the end of the connection) shows the daemon is done.
      socket.write(boost::asio::buffer(std::string_view(R"({"type":"PING"})")), error);
      boost::beast::flat_buffer reply;
      socket.read(reply, error);
    });
  }
  for (auto& client : clients) client.join();
  const long peak_kib = status_kib(daemon.pid(), "VmHWM:");
  const long after_kib = status_kib(daemon.pid(), "VmRSS:");
  daemon.stop();
  fmt::print("eight strangers with 16 MiB each: daemon peak RSS {} MiB (before them {} MiB, {:.2f}x), RSS after {} MiB\n",
             peak_kib / 1024, before_kib / 1024, static_cast<double>(peak_kib) / before_kib, after_kib / 1024);
}

void start_with_common_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 1024;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  (void)raise_descriptor_limit();  // as the program does at start
}

// Seconds from connecting to the PONG of a trusted phone; nothing after `patience`.
std::optional<double> phone_answer(const bench::DaemonProcess& daemon, std::chrono::seconds patience,
                                   const std::function<void()>& give_up) {
  const auto start = std::chrono::steady_clock::now();
  auto answered = std::async(std::launch::async, [&] {
    boost::asio::io_context io;
    bench::BenchPhone phone(io, daemon.endpoint(), 0, daemon.pc_key());
    phone.handshake();
    phone.send(R"({"type":"PING"})");
    phone.read();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  if (answered.wait_for(patience) == std::future_status::ready) return answered.get();
  give_up();
  answered.wait();
  return std::nullopt;
}

void silent_connections(const std::filesystem::path& scratch) {
  const auto shared = scratch / "share-silent";
  std::filesystem::create_directories(shared);
  bench::DaemonProcess daemon(shared, scratch / "data-silent", 1, 0, start_with_common_limit);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto baseline = phone_answer(daemon, std::chrono::seconds(30), [] {});
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: pc\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  boost::asio::io_context io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 2000; ++i) {
    silent.emplace_back(io);
    silent.back().connect(daemon.endpoint());
    if (i % 2 == 1) boost::asio::write(silent.back(), boost::asio::buffer(upgrade));
  }
  constexpr auto kPatience = std::chrono::seconds(90);
  const auto answer = phone_answer(daemon, kPatience, [&] { silent.clear(); });
  daemon.stop();
  const std::string answered = answer ? fmt::format("{:.3f} s", *answer) : fmt::format("none within {} s", kPatience.count());
  fmt::print("2,000 silent connections, soft limit 1,024 at start: a phone's first answer {} (alone: {:.3f} s)\n",
             answered, baseline.value_or(-1));
}

std::size_t descriptor_count(pid_t pid) {
  const std::filesystem::directory_iterator entries(fmt::format("/proc/{}/fd", pid));
  return static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator{}));
}

// Seconds from connecting to HANDSHAKE_ACK of a trusted phone, median of `rounds`.
double median_time_to_ack(const bench::DaemonProcess& daemon, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    boost::asio::io_context io;
    bench::BenchPhone phone(io, daemon.endpoint(), 0, daemon.pc_key());
    phone.handshake();  // HANDSHAKE_ACK, then CONFIG
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

void idle_flood(const std::filesystem::path& scratch) {
  const auto shared = scratch / "share-flood";
  std::filesystem::create_directories(shared);
  bench::DaemonProcess daemon(shared, scratch / "data-flood", 1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t idle_descriptors = descriptor_count(daemon.pid());
  const double alone = median_time_to_ack(daemon, 9);
  constexpr int kSources = 40;
  constexpr int kPerSource = 475;
  std::size_t most_held = 0;
  double during = 0;
  int reconnects = 0;
  {
    calvenmoor::testing::StrangerFlood flood(daemon.endpoint(), kSources, kPerSource);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      most_held = std::max(most_held, descriptor_count(daemon.pid()));
    }
    during = median_time_to_ack(daemon, 9);
    most_held = std::max(most_held, descriptor_count(daemon.pid()));
    reconnects = flood.reconnects();
  }
  daemon.stop();
  fmt::print("{} idle connections from {} addresses, reconnecting when closed ({} reconnects): daemon holds at most "
             "{} descriptors (idle {}); trusted phone's HANDSHAKE_ACK after {:.2f} ms (alone {:.2f} ms, {:.1f}x)\n",
             kSources * kPerSource, kSources, reconnects, most_held, idle_descriptors, during * 1e3, alone * 1e3, during / alone);
}

void refused_handshake_flood(const std::filesystem::path& scratch) {
  const auto shared = scratch / "share-refused";
  std::filesystem::create_directories(shared);
  bench::DaemonProcess daemon(shared, scratch / "data-refused", 1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double alone = median_time_to_ack(daemon, 9);
  std::atomic<bool> stop{false};
  std::atomic<long> refusals{0};
  std::vector<std::thread> strangers;
  const std::string long_id(60 * 1024, 's');
  auto stranger = [&](std::uint32_t address) {
    try {
      boost::asio::io_context io;
      boost::beast::websocket::stream<tcp::socket> socket(io);
      socket.next_layer().open(tcp::v4());
      socket.next_layer().bind({boost::asio::ip::address_v4(address), 0});
      socket.next_layer().connect(daemon.endpoint());
      socket.handshake("127.0.0.1", "/");
      const std::string hello = Json{{"type", "HANDSHAKE"},
                                     {"deviceId", long_id},
                                     {"publicKey", encode_key(derive_public_key(bench::phone_secret(1000)))},
                                     {"otp", "wrong"}}
                                    .dump();
      boost::beast::flat_buffer reply;
      while (!stop) {
        socket.write(boost::asio::buffer(hello));
        socket.read(reply);
        reply.clear();
        ++refusals;
      }
    } catch (const std::exception&) {
      // the daemon closed this stranger; the others go on
    }
  };
  for (int i = 0; i < 32; ++i) strangers.emplace_back(stranger, 0x7F000002u);
  for (std::uint32_t source = 0; source < 8; ++source) {
    for (int i = 0; i < 4; ++i) strangers.emplace_back(stranger, 0x7F000003u + source);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long before = refusals;
  const auto start = std::chrono::steady_clock::now();
  const double during = median_time_to_ack(daemon, 9);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(refusals - before) / seconds;
  stop = true;
  for (auto& thread : strangers) thread.join();
  daemon.stop();
  fmt::print("{} strangers sending refused 60 KB handshakes ({:.0f} refusals a second): trusted phone's "
             "HANDSHAKE_ACK after {:.2f} ms (alone {:.2f} ms, {:.1f}x)\n",
             strangers.size(), rate, during * 1e3, alone * 1e3, during / alone);
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  (void)raise_descriptor_limit();  // the load client holds thousands of sockets itself
  bench::ScratchDir scratch;
  vanished_downloads(scratch.path());
  strangers(scratch.path());
  silent_connections(scratch.path());
  idle_flood(scratch.path());
  refused_handshake_flood(scratch.path());
  return 0;
}
