// One phone downloading a large file over loopback from the LAN daemon (in a child process),
// against the bare single-thread cost of the same chunks measured in this run.
// Usage: bench_lan_download [MiB] [phone threads] (defaults 1024 and 4). Three alternating
// rounds, medians.
//
// The phone does what a real one does with every chunk: it opens the envelope and then the
// chunk's own sealing (both from base64) on worker threads of its own, and compares the bytes
// with the source file, so that the phone is not what limits the download. The daemon's CPU
// time over a download is read from its process CPU clock (all its threads; nothing else runs
// in that process), the phone's from this process's clock (only the phone runs here then).
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "bench_util.hpp"
#include "lan_bench.hpp"

namespace calvenmoor::bench {
namespace {

// Worker threads that open FILE_CHUNK messages and compare their bytes with the file. The
// message buffers go round between the reader and the workers, so none is allocated per chunk.
class ChunkCheckers {
 public:
  ChunkCheckers(const BenchPhone& phone, std::string_view file, unsigned threads) : phone_(phone), file_(file) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~ChunkCheckers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  // An empty buffer to read the next message into.
  std::string take_buffer() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::string buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  // Hands chunk `index` over; waits while every worker has one waiting already.
  void submit(std::string text, std::uint64_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending_.size() < workers_.size(); });
    pending_.push_back({std::move(text), index});
    ++outstanding_;
    changed_.notify_all();
  }

  // Waits until every chunk handed over has been checked; whether all were exact.
  bool finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outstanding_ == 0; });
    return std::exchange(exact_, true);
  }

 private:
  struct Job {
    std::string text;
    std::uint64_t index;
  };

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;
      Job job = std::move(pending_.front());
      pending_.pop_front();
      changed_.notify_all();
      lock.unlock();
      const bool exact = check(job);
      lock.lock();
      exact_ = exact_ && exact;
      spare_.push_back(std::move(job.text));
      --outstanding_;
      changed_.notify_all();
    }
  }

  bool check(const Job& job) const {
    try {
      auto bytes = phone_.open_chunk(job.text, job.index);
      const std::uint64_t offset = job.index * STREAM_CHUNK_SIZE;
      if (!bytes || offset > file_.size()) return false;
      return *bytes == file_.substr(offset, STREAM_CHUNK_SIZE);
    } catch (const std::exception&) {  // a chunk that does not open
      return false;
    }
  }

  const BenchPhone& phone_;
  const std::string_view file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> pending_;
  std::vector<std::string> spare_;
  std::size_t outstanding_ = 0;
  bool exact_ = true;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

struct Round {
  double seconds;
  double daemon_cpu;  // seconds
  double phone_cpu;   // seconds
  std::uint64_t wire_bytes;
  bool exact;
};

}  // namespace
}  // namespace calvenmoor::bench

int main(int argc, char** argv) {
  using namespace calvenmoor;
  if (sodium_init() < 0) return 1;
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const unsigned phone_threads = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 4;
  const std::uint64_t size = mib << 20;
  bench::ScratchDir scratch;
  const auto shared = scratch.path() / "share";
  std::filesystem::create_directories(shared);
  bench::write_pattern_file(shared / "big.bin", size);

  bench::DaemonProcess daemon(shared, scratch.path() / "data", 1, 0);
  const bench::MappedFile source(shared / "big.bin", size);
  boost::asio::io_context io;
  bench::BenchPhone phone(io, daemon.endpoint(), 0, daemon.pc_key());
  phone.handshake();
  bench::ChunkCheckers checkers(phone, source.bytes(), phone_threads);

  auto download = [&] {
    bench::Round round{};
    const auto start = std::chrono::steady_clock::now();
    const double daemon_start = bench::process_cpu_seconds(daemon.pid());
    const double phone_start = bench::process_cpu_seconds();
    phone.send_command({{"action", "DOWNLOAD_FILE"}, {"path", "big.bin"}});
    Json file_start = phone.open_envelope(phone.read());
    const std::uint64_t chunks = file_start.at("totalChunks");
    round.exact = file_start.at("totalSize") == size;
    for (std::uint64_t i = 0; i < chunks; ++i) {
      std::string text = checkers.take_buffer();
      phone.read_into(text);
      round.wire_bytes += text.size();
      checkers.submit(std::move(text), i);
    }
    round.exact = checkers.finish() && round.exact;
    round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    round.daemon_cpu = bench::process_cpu_seconds(daemon.pid()) - daemon_start;
    round.phone_cpu = bench::process_cpu_seconds() - phone_start;
    return round;
  };
  // Alternating rounds, medians: the machine's load changes from second to second.
  constexpr int kRounds = 3;
  std::vector<double> floor_rates, floor_cpus, seconds, daemon_cpus, phone_cpus;
  bool exact = true;
  std::uint64_t wire_bytes = 0;
  for (int i = 0; i < kRounds; ++i) {
    const auto floor = bench::chunk_cost_floor(shared / "big.bin", size);
    floor_rates.push_back(floor.bytes_per_second);
    floor_cpus.push_back(floor.cpu_seconds_per_gb);
    const auto round = download();
    seconds.push_back(round.seconds);
    daemon_cpus.push_back(round.daemon_cpu);
    phone_cpus.push_back(round.phone_cpu);
    wire_bytes = round.wire_bytes;
    exact = exact && round.exact;
  }
  if (bench::PerfRecording::wanted()) {  // one more download, profiled, outside the figures
    bench::PerfRecording perf(daemon.pid(), "lan_download");
    exact = download().exact && exact;
  }
  const long rss = daemon.stop();

  const double gb = static_cast<double>(size) / 1e9;
  const double floor_rate = bench::median(floor_rates);
  const double floor_cpu = bench::median(floor_cpus);
  const double wall = bench::median(seconds);
  const double rate = static_cast<double>(size) / wall;
  const double daemon_cpu = bench::median(daemon_cpus);
  const double phone_cpu = bench::median(phone_cpus);
  fmt::print("download of {} MiB over loopback, every chunk opened and checked by the phone on {} threads: "
             "{:.0f} MB/s of file bytes ({:.0f} MB/s on the wire), {:.2f} s, {}\n",
             mib, phone_threads, bench::mb(rate), bench::mb(static_cast<double>(wire_bytes) / wall), wall,
             exact ? "all chunks exact" : "MISMATCH");
  fmt::print("single-thread cost floor (read, seal, base64, JSON, seal, base64): {:.0f} MB/s, {:.2f} CPU-s/GB\n",
             bench::mb(floor_rate), floor_cpu);
  fmt::print("daemon CPU: {:.2f} CPU-s/GB ({:.1f} cores busy); daemon / floor: {:.2f}x (goal <= 1.5x)\n",
             daemon_cpu / gb, daemon_cpu / wall, daemon_cpu / gb / floor_cpu);
  fmt::print("download / floor: {:.2f}x (goal >= 2.4x; {} cores)\n", rate / floor_rate,
             std::thread::hardware_concurrency());
  // What the phone could open if its openers were always busy (its reading thread counted in).
  const double phone_capacity = phone_threads / (phone_cpu / gb) * 1e9;
  fmt::print("phone CPU: {:.2f} CPU-s/GB ({:.1f} cores busy; {} openers and a reader); it can open about "
             "{:.0f} MB/s = {:.1f}x the floor\n",
             phone_cpu / gb, phone_cpu / wall, phone_threads, bench::mb(phone_capacity), phone_capacity / floor_rate);
  fmt::print("daemon peak resident memory: {} MiB\n", rss / 1024);
  return exact ? 0 : 1;
}
