// One download over the internet link's data channel: the program's peer connection and a
// phone made of a second webrtcbin in the same process, over the namespace's own interfaces.
// The sender waits while the channel has more than 1 MiB buffered and then looks again every
// 50 ms, so at most 1 MiB to 1.5 MiB (the limit plus one chunk frame) leave per interval: the
// figure is set against that range. Usage: bench_webrtc_download [MiB] (default 256).
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "bench_util.hpp"
#include "files/chunk_frame.hpp"
#include "files/command_protocol.hpp"
#include "support/webrtc_loopback.hpp"
#include "util/json.hpp"
#include "webrtc/data_channel.hpp"

namespace calvenmoor::bench {
namespace {

// Joins the binary pieces the phone receives back into chunk frames and compares each
// payload with the source file. A frame carries no payload length: it follows from the
// header's chunk index and file size.
class FrameChecker {
 public:
  explicit FrameChecker(std::string_view file) : file_(file) {}

  void add(std::string_view piece) {
    pending_.append(piece);
    std::size_t at = 0;
    while (auto length = next_frame(std::string_view(pending_).substr(at))) at += *length;
    pending_.erase(0, at);
    if (received_ == file_.size()) {
      std::lock_guard lock(mutex_);
      done_ = true;
      finished_.notify_all();
    }
  }

  // Waits until the whole file has arrived, or `limit` has passed; whether it arrived exact.
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, limit, [&] { return done_; }) && exact_;
  }

 private:
  // The length of the complete frame at the start of `bytes`, once it is all there.
  std::optional<std::size_t> next_frame(std::string_view bytes) {
    auto parts = split_chunk_frame(bytes);
    if (!parts) return std::nullopt;
    const Json header = Json::parse(parts->header, nullptr, false);
    if (!header.is_object() || !header.contains("chunkIndex")) return std::nullopt;
    const std::uint64_t offset = header["chunkIndex"].get<std::uint64_t>() * STREAM_CHUNK_SIZE;
    if (offset > file_.size()) {
      exact_ = false;
      return std::nullopt;
    }
    const std::string_view expected = file_.substr(offset, STREAM_CHUNK_SIZE);
    if (parts->payload.size() < expected.size()) return std::nullopt;
    exact_ = exact_ && parts->payload.substr(0, expected.size()) == expected;
    received_ += expected.size();
    return 4 + parts->header.size() + expected.size();
  }

  std::string_view file_;
  std::string pending_;
  std::uint64_t received_ = 0;
  bool exact_ = true;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
};

}  // namespace
}  // namespace calvenmoor::bench

int main(int argc, char** argv) {
  using namespace calvenmoor;
  using namespace std::chrono_literals;
  if (sodium_init() < 0) return 1;
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  const std::uint64_t size = mib << 20;
  bench::ScratchDir scratch;
  const auto shared = scratch.path() / "share";
  std::filesystem::create_directories(shared);
  bench::write_pattern_file(shared / "big.bin", size);
  const bench::MappedFile source(shared / "big.bin", size);

  bool exact = false;
  double seconds = 0, cpu = 0;
  {
    const bench::SilencedStdout silenced;
    testing::WebRtcLoopback link(shared, scratch.path() / "trusted.json");
    if (link.connect(60s)) {
      bench::FrameChecker checker(source.bytes());
      link.phone().set_binary_sink([&](std::string_view piece) { checker.add(piece); });
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = bench::process_cpu_seconds();
      link.phone().send_text(*seal_to_envelope_text(link.phone_key(), R"({"action":"DOWNLOAD_FILE","path":"big.bin"})"));
      exact = checker.wait(std::chrono::seconds(60 + size / 1'000'000));
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      cpu = bench::process_cpu_seconds() - cpu_start;
      link.phone().set_binary_sink({});
    }
    link.stop();
  }

  const double rate = static_cast<double>(size) / seconds;
  const double poll = std::chrono::duration<double>(DC_POLL_INTERVAL).count();
  const double allowed_low = static_cast<double>(DC_BUFFERED_LIMIT) / poll;
  const double allowed_high = static_cast<double>(DC_BUFFERED_LIMIT + STREAM_CHUNK_SIZE) / poll;
  fmt::print("download of {} MiB over the data channel (second webrtcbin in this process): {:.1f} MB/s, {:.2f} s, {}\n",
             mib, bench::mb(rate), seconds, exact ? "all chunks exact" : "MISMATCH OR TIMEOUT");
  fmt::print("the {} ms polling with the {} MiB limit allows {:.1f} to {:.1f} MB/s: {:.2f} to {:.2f} of it "
             "(goal >= 20 MB/s)\n",
             DC_POLL_INTERVAL.count(), DC_BUFFERED_LIMIT >> 20, bench::mb(allowed_low), bench::mb(allowed_high),
             rate / allowed_high, rate / allowed_low);
  fmt::print("process CPU (program and phone together): {:.2f} CPU-s/GB\n", cpu / (static_cast<double>(size) / 1e9));
  return exact ? 0 : 1;
}
