// One phone uploading a large file in 512 KiB chunk frames to the LAN daemon (in a child
// process), end to end through its WebSocket and upload receiver (which syncs the data before
// the rename), against a bare write() loop of the same bytes into the same folder (writes,
// fsync), measured alternately in this run. Usage: bench_lan_upload [MiB] (default 1024).
// The daemon's and the phone's CPU time per upload come from their process CPU clocks.
#include <fmt/format.h>

#include "bench_util.hpp"
#include "files/chunk_frame.hpp"
#include "lan_bench.hpp"

int main(int argc, char** argv) {
  using namespace calvenmoor;
  if (sodium_init() < 0) return 1;
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const std::uint64_t chunks = mib * 2;
  bench::ScratchDir scratch;
  const auto shared = scratch.path() / "share";
  std::filesystem::create_directories(shared);
  bench::DaemonProcess daemon(shared, scratch.path() / "data", 1, 0);

  std::string payload(STREAM_CHUNK_SIZE, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = bench::pattern_byte(i);
  boost::asio::io_context io;
  bench::BenchPhone phone(io, daemon.endpoint(), 0, daemon.pc_key());
  phone.handshake();

  int round = 0;
  bool exact = true;
  std::string frame;
  std::vector<double> daemon_cpus, phone_cpus;
  auto upload = [&] {
    const double daemon_start = bench::process_cpu_seconds(daemon.pid());
    const double phone_start = bench::process_cpu_seconds();
    const std::string id = fmt::format("up-{}", round++);
    for (std::uint64_t i = 0; i < chunks; ++i) {
      Json header = {{"transferId", id},     {"fileName", "upload.bin"}, {"fileSize", chunks * payload.size()},
                     {"chunkIndex", i},      {"totalChunks", chunks},    {"destinationFolder", shared.string()}};
      build_chunk_frame_into(header.dump(), payload, frame);
      phone.send_binary(frame);
    }
    // Messages are handled in order: the PONG comes once the last chunk is on disk.
    phone.send(R"({"type":"PING"})");
    exact = exact && phone.read() == R"({"type":"PONG"})" &&
            std::filesystem::file_size(shared / "upload.bin") == chunks * payload.size();
    daemon_cpus.push_back(bench::process_cpu_seconds(daemon.pid()) - daemon_start);
    phone_cpus.push_back(bench::process_cpu_seconds() - phone_start);
    std::filesystem::remove(shared / "upload.bin");
  };
  auto bare = [&] {
    int fd = ::open((shared / "bare.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::uint64_t i = 0; i < chunks; ++i) {
      if (::write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) std::abort();
    }
    ::fsync(fd);
    ::close(fd);
    std::filesystem::remove(shared / "bare.bin");
  };
  auto [bare_seconds, upload_seconds] = bench::compare(3, bare, upload);
  if (bench::PerfRecording::wanted()) {  // one more upload, profiled, outside the figures
    bench::PerfRecording perf(daemon.pid(), "lan_upload");
    upload();
  }
  daemon.stop();
  const double bytes = static_cast<double>(chunks * payload.size());
  const double gb = bytes / 1e9;
  fmt::print("upload of {} MiB in 512 KiB frames over loopback into {}: {:.0f} MB/s; bare write() loop: {:.0f} MB/s; {}\n",
             mib, shared.string(), bench::mb(bytes / upload_seconds), bench::mb(bytes / bare_seconds),
             exact ? "sizes exact" : "MISMATCH");
  fmt::print("upload / bare loop: {:.0f}% (goal >= 50%)\n", 100.0 * bare_seconds / upload_seconds);
  fmt::print("daemon CPU: {:.2f} CPU-s/GB; phone CPU: {:.2f} CPU-s/GB\n", bench::median(daemon_cpus) / gb,
             bench::median(phone_cpus) / gb);
  return exact ? 0 : 1;
}
