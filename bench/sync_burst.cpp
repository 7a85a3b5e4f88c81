// A burst of 50,000 files created in a watched shared tree (half in folders that exist at
// start, half in folders created during the burst), with one connected phone that reads
// slowly. Checks that every file is pushed exactly once and reports CPU time, peak memory and
// the peak of open descriptors against a baseline: the same burst in an unwatched tree.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "files/transfer_registry.hpp"
#include "sync/sync_watcher.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "support/test_state.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace calvenmoor;
using namespace std::chrono_literals;

namespace {

constexpr int kFiles = 50000;
// The phone reads 20 messages, then pauses for a millisecond.
constexpr int kMessagesPerPause = 20;
constexpr int kFolders = 20;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// Half the folders exist before the watch starts; the other half appear during the burst.
void prepare(const fs::path& root) {
  for (int f = 0; f < kFolders / 2; ++f) fs::create_directories(root / fmt::format("old{}", f));
}

void burst(const fs::path& root) {
  for (int i = 0; i < kFiles; ++i) {
    int f = i % kFolders;
    fs::path folder = root / (f < kFolders / 2 ? fmt::format("old{}", f) : fmt::format("new{}", f));
    if (i < kFolders) fs::create_directories(folder);
    std::ofstream(folder / fmt::format("file{}.txt", i)) << fmt::format("content of file {}\n", i);
  }
}

struct PushLog {
  std::map<std::string, int> file_starts;  // relative path -> FILE_START count
  std::size_t chunks = 0;
  std::size_t messages = 0;
};

std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

asio::awaitable<void> phone(MessageQueue::Receiver receiver, std::shared_ptr<Guarded<PushLog>> log) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::size_t read = 0;
  while (auto message = co_await receiver.receive()) {
    if (++read % kMessagesPerPause == 0) {
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    log->write([&](PushLog& l) {
      ++l.messages;
      if (message->kind == ChannelMessage::Kind::binary) {
        ++l.chunks;
      } else if (message->payload.find("\"FILE_START\"") != std::string::npos) {
        ++l.file_starts[Json::parse(message->payload)["relativePath"].get<std::string>()];
      }
    });
  }
}

}  // namespace

int main() {
  char name[] = "/tmp/sync-burst-XXXXXX";
  if (::mkdtemp(name) == nullptr) return 1;
  fs::path base = name;

  // Baseline: the burst in a tree nobody watches.
  prepare(base / "baseline");
  double cpu0 = cpu_seconds();
  auto wall0 = std::chrono::steady_clock::now();
  burst(base / "baseline");
  double baseline_cpu = cpu_seconds() - cpu0;
  double baseline_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  double rss_before = peak_rss_mib();

  auto runtime = ProgramRuntime::create().value();
  fs::path root = base / "share";
  prepare(root);
  auto state = make_test_state({.device_id = "desktop", .trusted_file = base / "td.json", .shared_folders = {root}});
  auto [sender, receiver] = MessageQueue::create(runtime->executor(), 100);
  auto log = std::make_shared<Guarded<PushLog>>();
  asio::co_spawn(runtime->executor(), phone(std::move(receiver), log), asio::detached);
  state->connected_peers.write([&](ConnectedPeers& peers) { peers["phone"] = sender; });

  double cpu1 = cpu_seconds();
  auto wall1 = std::chrono::steady_clock::now();
  const std::size_t descriptors_before = open_descriptors();
  auto watcher = start_sync_watcher(state, runtime->executor());
  if (!watcher) {
    fmt::print("watcher failed: {}\n", watcher.error());
    return 1;
  }
  (*watcher)->wait_until_set_up();
  burst(root);
  double burst_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall1).count();

  std::size_t descriptors_peak = descriptors_before;
  auto deadline = std::chrono::steady_clock::now() + 300s;
  while (log->read([](const PushLog& l) { return l.file_starts.size(); }) < std::size_t(kFiles) &&
         std::chrono::steady_clock::now() < deadline) {
    descriptors_peak = std::max(descriptors_peak, open_descriptors());
    std::this_thread::sleep_for(20ms);
  }
  double done_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall1).count();
  std::this_thread::sleep_for(3s);  // late duplicates would arrive here
  double watched_cpu = cpu_seconds() - cpu1;

  PushLog result = log->copy();
  int once = 0, twice_or_more = 0;
  for (const auto& [path, count] : result.file_starts) (count == 1 ? once : twice_or_more)++;
  int missing = kFiles - int(result.file_starts.size());
  bool ok = once == kFiles && twice_or_more == 0 && missing == 0 && result.chunks == std::size_t(kFiles);

  fmt::print("files created: {}; pushed exactly once: {}; pushed more than once: {}; missing: {}; chunks: {} -> {}\n",
             kFiles, once, twice_or_more, missing, result.chunks, ok ? "OK" : "FAILED");
  fmt::print("baseline (burst, no watcher): cpu {:.3f} s, wall {:.3f} s\n", baseline_cpu, baseline_wall);
  fmt::print("watched (burst + settle + push, 3 s quiet included): cpu {:.3f} s = {:.1f}x baseline; "
             "burst wall {:.3f} s = {:.1f}x baseline; all pushed after {:.3f} s\n",
             watched_cpu, watched_cpu / baseline_cpu, burst_wall, burst_wall / baseline_wall, done_wall);
  fmt::print("peak RSS: {:.1f} MiB before the watcher, {:.1f} MiB after ({:+.1f} MiB)\n", rss_before, peak_rss_mib(),
             peak_rss_mib() - rss_before);
  fmt::print("open descriptors: {} before the burst, peak {} during it ({:+d})\n", descriptors_before,
             descriptors_peak, static_cast<long>(descriptors_peak) - static_cast<long>(descriptors_before));

  watcher->reset();
  std::error_code ec;
  fs::remove_all(base, ec);
  // Leave without tearing the runtime down: tasks that ended keep no work, but the pools
  // may still hold finished handlers.
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
