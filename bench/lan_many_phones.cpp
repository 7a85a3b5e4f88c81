// Many phones at once on the LAN daemon (in a child process): each downloads one file while
// it sends READ_DIR in a loop on the same connection. Every chunk is opened and checked
// byte for byte; the figures are the READ_DIR latencies and the daemon's peak resident
// memory against the bound that the outgoing queues imply.
// Usage: bench_lan_many_phones [phones] [MiB per download] (defaults 200 and 64). Slow phones
// let every queue fill: when the bound that the queues imply would not fit in half of the
// memory available, the downloads are made smaller (and the output says so).
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bench_util.hpp"
#include "lan/outbound_queue.hpp"
#include "lan_bench.hpp"

int main(int argc, char** argv) {
  using namespace calvenmoor;
  if (sodium_init() < 0) return 1;
  const int phones = argc > 1 ? std::stoi(argv[1]) : 200;
  std::uint64_t mib = argc > 2 ? std::stoull(argv[2]) : 64;
  // One queued FILE_CHUNK envelope of a full chunk: base64 twice over the sealed bytes.
  const double message_bytes = 4.0 / 3 * (4.0 / 3 * STREAM_CHUNK_SIZE + 200) + 100;
  // Each queue holds at most its capacity (or the whole download) of such messages, and each
  // stream keeps one chunk's working buffers (about 2.5 MB).
  auto queue_bound = [&](std::uint64_t download_mib) {
    const double queued = std::min<double>(LAN_OUTBOUND_CAPACITY, 2.0 * download_mib + 2);
    return phones * (queued * message_bytes + 2.5e6);
  };
  const double available = static_cast<double>(::sysconf(_SC_AVPHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  const std::uint64_t asked = mib;
  while (mib > 1 && queue_bound(mib) > available / 2) mib /= 2;
  if (mib != asked) {
    fmt::print("{} MiB downloads would let the queues hold {:.0f} MiB; {:.0f} MiB are free: using {} MiB\n", asked,
               queue_bound(asked) / (1 << 20), available / (1 << 20), mib);
  }
  const std::uint64_t size = mib << 20;
  bench::ScratchDir scratch;
  const auto shared = scratch.path() / "share";
  std::filesystem::create_directories(shared / "folder");
  for (int i = 0; i < 20; ++i) bench::write_pattern_file(shared / "folder" / fmt::format("entry-{}.txt", i), 100);
  bench::write_pattern_file(shared / "file.bin", size);
  bench::DaemonProcess daemon(shared, scratch.path() / "data", phones, 0);

  std::mutex latencies_mutex;
  std::vector<double> latencies;
  std::atomic<int> exact_downloads = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int index = 0; index < phones; ++index) {
    threads.emplace_back([&, index] {
      try {
        boost::asio::io_context io;
        bench::BenchPhone phone(io, daemon.endpoint(), index, daemon.pc_key());
        phone.handshake();
        phone.send_command({{"action", "DOWNLOAD_FILE"}, {"path", "file.bin"}});
        const Json read_dir = {{"action", "READ_DIR"}, {"path", "folder"}};
        auto asked = std::chrono::steady_clock::now();
        phone.send_command(read_dir);
        std::vector<double> mine;
        std::uint64_t next_chunk = 0, total_chunks = 1;
        bool exact = true;
        while (next_chunk < total_chunks) {
          std::string_view text = phone.read();
          if (text.size() > 64 * 1024) {
            exact = exact && phone.check_chunk(text, next_chunk * STREAM_CHUNK_SIZE, next_chunk);
            ++next_chunk;
            continue;
          }
          Json message = phone.open_envelope(text);
          if (message.value("type", "") == "FILE_START") {
            total_chunks = message.at("totalChunks");
          } else if (message.contains("status")) {
            auto now = std::chrono::steady_clock::now();
            exact = exact && message.at("files").size() == 20;
            mine.push_back(std::chrono::duration<double, std::milli>(now - asked).count());
            asked = now;
            phone.send_command(read_dir);
          }
        }
        if (exact) ++exact_downloads;
        std::lock_guard lock(latencies_mutex);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      } catch (const std::exception& error) {
        fmt::print(stderr, "phone {}: {}\n", index, error.what());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_kib = daemon.stop();

  std::ranges::sort(latencies);
  auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
  };
  const double bound = queue_bound(mib);
  fmt::print("{} phones, one {} MiB download each with READ_DIR in a loop: {}/{} downloads byte-exact, {:.1f} s, {:.0f} MB/s of file bytes in all\n",
             phones, mib, exact_downloads.load(), phones, seconds, bench::mb(static_cast<double>(size) * phones / seconds));
  fmt::print("READ_DIR replies: {}, latency p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms\n", latencies.size(),
             percentile(0.5), percentile(0.99), latencies.empty() ? 0.0 : latencies.back());
  fmt::print("daemon peak resident memory: {} MiB; bound implied by the queues: {:.0f} MiB ({:.1f}%)\n", rss_kib / 1024,
             bound / (1 << 20), 100.0 * rss_kib * 1024 / bound);
  return exact_downloads == phones ? 0 : 1;
}
