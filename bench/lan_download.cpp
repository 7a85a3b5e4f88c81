// One phone downloading a large file over loopback from the LAN daemon (in a child
// process), against the bare single-thread cost of the same chunks measured in this run.
// Usage: bench_lan_download [MiB] (default 1024). Three alternating rounds, medians. Every 64th chunk is opened and checked in
// full by the client; the others are counted as they arrive.
#include <fmt/format.h>

#include <thread>

#include "bench_util.hpp"
#include "lan_bench.hpp"

int main(int argc, char** argv) {
  using namespace calvenmoor;
  if (sodium_init() < 0) return 1;
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const std::uint64_t size = mib << 20;
  bench::ScratchDir scratch;
  const auto shared = scratch.path() / "share";
  std::filesystem::create_directories(shared);
  bench::write_pattern_file(shared / "big.bin", size);

  bench::DaemonProcess daemon(shared, scratch.path() / "data", 1, 0);
  boost::asio::io_context io;
  bench::BenchPhone phone(io, daemon.endpoint(), 0, daemon.pc_key());
  phone.handshake();

  // One download; its seconds, and whether the checked chunks were exact.
  bool exact = true;
  std::uint64_t wire_bytes = 0;
  auto download = [&] {
    auto start = std::chrono::steady_clock::now();
    phone.send_command({{"action", "DOWNLOAD_FILE"}, {"path", "big.bin"}});
    Json file_start = phone.open_envelope(phone.read());
    const std::uint64_t chunks = file_start.at("totalChunks");
    exact = exact && file_start.at("totalSize") == size;
    wire_bytes = 0;
    for (std::uint64_t i = 0; i < chunks; ++i) {
      std::string_view text = phone.read();
      wire_bytes += text.size();
      if (i % 64 == 0 || i + 1 == chunks) exact = exact && phone.check_chunk(text, i * STREAM_CHUNK_SIZE, i);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Alternating rounds, medians: the machine's load changes from second to second.
  constexpr int kRounds = 3;
  std::vector<double> floors, downloads;
  for (int round = 0; round < kRounds; ++round) {
    floors.push_back(bench::chunk_cost_floor(shared / "big.bin", size));
    downloads.push_back(download());
  }
  std::ranges::sort(floors);
  std::ranges::sort(downloads);
  const double floor = floors[kRounds / 2];
  const double seconds = downloads[kRounds / 2];
  const long rss = daemon.stop();
  const double rate = static_cast<double>(size) / seconds;
  fmt::print("download of {} MiB over loopback: {:.0f} MB/s of file bytes ({:.0f} MB/s on the wire), {:.2f} s, {}\n",
             mib, bench::mb(rate), bench::mb(static_cast<double>(wire_bytes) / seconds), seconds,
             exact ? "checked chunks exact" : "MISMATCH");
  fmt::print("single-thread cost floor (read, seal, base64, JSON, seal, base64): {:.0f} MB/s\n", bench::mb(floor));
  fmt::print("download / floor: {:.0f}% (goal >= 70%; {} cores)\n", 100.0 * rate / floor,
             std::thread::hardware_concurrency());
  fmt::print("daemon peak resident memory: {} MiB\n", rss / 1024);
  return exact ? 0 : 1;
}
