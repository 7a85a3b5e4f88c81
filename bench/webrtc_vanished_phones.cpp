// Phones that vanish during an internet download: the program's peer connection and phones
// made of a second webrtcbin in the same process. Each phone in turn connects, starts the
// download of a 64 MiB file and then stops taking data without a word (its stack's thread
// blocks), as a phone on a mobile network that lost its signal. The figures: how long the
// program kept each vanished phone's stream (from its last piece to the end of the stream),
// and the process's descriptors, threads and resident memory before the first phone and after
// the last, as ratios of after to before (resident memory also once the allocator has given
// back the freed memory it keeps). Usage: bench_webrtc_vanished_phones [N] (default 5).
#include <malloc.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>

#include "bench_util.hpp"
#include "support/open_descriptors.hpp"
#include "support/webrtc_loopback.hpp"
#include "util/print.hpp"
#include "webrtc/data_channel.hpp"

namespace calvenmoor::bench {
namespace {

struct ProcessFigures {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  long rss_kib = 0;
};

ProcessFigures process_figures() {
  ProcessFigures out;
  out.descriptors = testing::open_descriptor_count();
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  out.threads = static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator{}));
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) out.rss_kib = std::stol(line.substr(6));
  }
  return out;
}

}  // namespace
}  // namespace calvenmoor::bench

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  namespace cm = calvenmoor;
  const std::size_t phones = argc > 1 ? std::stoul(argv[1]) : 5;
  if (sodium_init() < 0) return 1;
  cm::bench::ScratchDir scratch;
  const auto shared = scratch.path() / "share";
  std::filesystem::create_directories(shared);
  cm::bench::write_pattern_file(shared / "big.bin", 64 << 20);

  std::atomic<std::size_t> streams_ended{0};
  cm::set_print_observer([&](bool, std::string_view line) {
    if (line.starts_with("📤 Completed WebRTC stream of 'big.bin'")) ++streams_ended;
  });
  cm::bench::ProcessFigures before, after;
  long after_trim_kib = 0;
  std::vector<double> kept_seconds;
  bool all_let_go = true;
  {
    const cm::bench::SilencedStdout silenced;
    cm::testing::WebRtcLoopback link(shared, scratch.path() / "trusted.json");
    if (link.connect(60s)) {
      before = cm::bench::process_figures();
      for (std::size_t i = 0; i < phones && all_let_go; ++i) {
        auto phone = std::make_unique<cm::testing::WebRtcTestPhone>();
        if (!link.connect(*phone, 60s, true)) {
          all_let_go = false;
          break;
        }
        std::atomic<std::size_t> pieces{0};
        phone->set_binary_sink([&](std::string_view) { ++pieces; });
        phone->send_text(
            *cm::seal_to_envelope_text(link.phone_key(), R"({"action":"DOWNLOAD_FILE","path":"big.bin"})"));
        if (!cm::testing::eventually([&] { return pieces.load() > 0; })) all_let_go = false;
        phone->freeze();
        const auto vanished = std::chrono::steady_clock::now();
        all_let_go = all_let_go && cm::testing::eventually([&] { return streams_ended.load() == i + 1; }, 120s);
        kept_seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - vanished).count());
        phone.reset();
      }
      std::this_thread::sleep_for(2s);  // the last connection's threads wind down
      after = cm::bench::process_figures();
      ::malloc_trim(0);
      after_trim_kib = cm::bench::process_figures().rss_kib;
    } else {
      all_let_go = false;
    }
    link.stop();
  }
  cm::set_print_observer({});

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  fmt::print("{} vanished internet phones, each mid-download of 64 MiB (second webrtcbin in this process)\n", phones);
  if (!kept_seconds.empty()) {
    fmt::print("a vanished phone's stream was kept {:.1f} s (median; stall limit {} s, goal <= 30 s)\n",
               cm::bench::median(kept_seconds), cm::DC_STALL_LIMIT.count() / 1000);
  }
  fmt::print("descriptors {} -> {} ({:.2f}), threads {} -> {} ({:.2f}), RSS {} -> {} KiB ({:.2f}); after / before\n",
             before.descriptors, after.descriptors, ratio(after.descriptors, before.descriptors), before.threads,
             after.threads, ratio(after.threads, before.threads), before.rss_kib, after.rss_kib,
             ratio(static_cast<double>(after.rss_kib), static_cast<double>(before.rss_kib)));
  fmt::print("RSS once the allocator has given back what it keeps: {} KiB ({:.2f} of before)\n", after_trim_kib,
             ratio(static_cast<double>(after_trim_kib), static_cast<double>(before.rss_kib)));
  if (!all_let_go) fmt::print("A PHONE WAS NOT LET GO OR DID NOT CONNECT\n");
  return all_let_go ? 0 : 1;
}
