// Resident memory of the program's services after large READ_DIRs and after a burst of changes,
// against their resting size measured in the same run. The services run in this process on the
// program's runtime (its workers and blocking pool, so the allocator's per-thread arenas are
// the program's); the replies are sealed and dropped, as a channel would send them. The peak
// of one listing is set against the same listing built as a JSON tree of its entries, then
// text, seal and envelope one after another, measured in a child process of this run.
// Usage: bench_memory_after_bursts [entries] [listings] [burst files] (defaults 300000, 5,
// 100000).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "bench_util.hpp"
#include "files/command_decision.hpp"
#include "wire/envelope.hpp"
#include "platform/large_buffers.hpp"
#include "support/test_state.hpp"
#include "sync/sync_watcher.hpp"
#include "util/blocking_task.hpp"
#include "util/runtime.hpp"

namespace fs = std::filesystem;
using namespace calvenmoor;
using namespace std::chrono_literals;

namespace {

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The peak since the last reset (VmHWM), and its reset.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Takes the reply as a channel would, and drops it.
class DroppingChannel : public CommandChannel {
 public:
  void print_read_dir(const ReadDirDecision&) override {}
  boost::asio::awaitable<void> send_reply(std::string envelope_text) override {
    last_reply_bytes = envelope_text.size();
    co_return;
  }
  void start_stream(DownloadRequest, const BoxKey&) override {}
  std::size_t last_reply_bytes = 0;
};

void create_files(const fs::path& folder, int count, std::string_view stem) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    const std::string name = fmt::format("{}/{}-{:06}.txt", folder.string(), stem, i);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(fd);
  }
}

// Runs `listing` `count` times and returns the largest rise of resident memory over what was
// resident just before one of them.
template <typename Fn>
double largest_peak_per_listing(int count, Fn listing) {
  double largest = 0;
  for (int i = 0; i < count; ++i) {
    const double before = resident_mib();
    reset_peak();
    listing();
    largest = std::max(largest, peak_mib() - before);
  }
  return largest;
}

// The child: the listing built as a JSON tree on the blocking pool, then its text, seal and
// envelope on a worker, each whole beside the one before. Prints the largest peak.
int tree_listing_peak(const std::string& folder, int count) {
  map_large_buffers_apart();
  auto runtime = ProgramRuntime::create(0).value();
  const BoxKey key(Key32{});
  auto listing = [&] {
    auto built = [&]() -> boost::asio::awaitable<void> {
      auto tree = [&] {
        return read_dir_reply(ReadDirTarget{folder, open_unchecked(folder, OpenedType::folder)}, {folder}, false);
      };
      auto reply = co_await run_blocking(tree);
      if (reply) auto dropped = seal_to_envelope_text(key, to_compact_text(*reply));
    };
    std::promise<void> done;
    boost::asio::co_spawn(runtime->executor(), built(), [&done](const std::exception_ptr&) { done.set_value(); });
    done.get_future().wait();
  };
  fmt::print("{:.1f}\n", largest_peak_per_listing(count, listing));
  std::fflush(stdout);
  std::_Exit(0);
}

double tree_listing_peak_in_child(const fs::path& folder, int count) {
  const std::string command = fmt::format("'/proc/{}/exe' --tree-listing-peak '{}' {}", ::getpid(), folder.string(), count);
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return 0;
  double peak = 0;
  if (std::fscanf(child, "%lf", &peak) != 1) peak = 0;
  ::pclose(child);
  return peak;
}

// Waits until this process has used under 2% of a core over a second (every task ended).
void wait_until_quiet() {
  for (int second = 0; second < 600; ++second) {
    const double before = bench::process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    if (bench::process_cpu_seconds() - before < 0.02) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--tree-listing-peak") return tree_listing_peak(argv[2], std::stoi(argv[3]));
  const int entries = argc > 1 ? std::stoi(argv[1]) : 300'000;
  const int listings = argc > 2 ? std::stoi(argv[2]) : 5;
  const int burst_files = argc > 3 ? std::stoi(argv[3]) : 100'000;
  map_large_buffers_apart();  // as the program's start does
  bench::ScratchDir scratch;
  const fs::path shared = scratch.path() / "share";
  create_files(shared / "big", entries, "a-document-with-a-name-of-usual-length");
  create_files(shared / "small", 10, "note");
  fs::create_directories(shared / "watched");

  auto runtime = ProgramRuntime::create(0).value();
  auto state = make_test_state({.trusted_file = scratch.path() / "trusted_devices.json", .shared_folders = {shared}});
  DroppingChannel channel;
  auto read_dir = [&](const std::string& path) {
    const OpenedCommand opened{FileCommand{CommandAction::ReadDir, path, std::nullopt, 0}, PublicKey{}, BoxKey{}};
    std::promise<void> done;
    auto finished = [&done](const std::exception_ptr&) { done.set_value(); };
    boost::asio::co_spawn(runtime->executor(), carry_out_command(*state, opened, channel, UploadOwner{}), finished);
    done.get_future().wait();
  };
  // At rest: the runtime up, a small listing served and the sync watch set up.
  auto watcher = start_sync_watcher(state, runtime->executor(), 200ms);
  if (!watcher) return 1;
  (*watcher)->wait_until_set_up();
  read_dir("small");
  wait_until_quiet();
  const double resting = resident_mib();

  const double peak = largest_peak_per_listing(listings, [&] { read_dir("big"); });
  const std::size_t reply_bytes = channel.last_reply_bytes;
  wait_until_quiet();
  const double after_listings = resident_mib();
  give_freed_memory_back();  // what is left after this is not the allocator's free memory
  const double after_listings_trimmed = resident_mib();

  create_files(shared / "watched", burst_files, "new");
  std::this_thread::sleep_for(400ms);  // past the settle delay
  wait_until_quiet();
  const double after_burst = resident_mib();

  const double tree_peak = tree_listing_peak_in_child(shared / "big", listings);

  auto over = [resting](double mib) { return fmt::format("{:+.0f} MiB over resting ({:.2f}x)", mib - resting, mib / resting); };
  fmt::print("resting: {:.0f} MiB\n", resting);
  fmt::print("{} READ_DIRs of {} entries (reply {:.1f} MB): afterwards {} (goal <= +64)\n", listings, entries,
             static_cast<double>(reply_bytes) / 1e6, over(after_listings));
  fmt::print("  once this bench gave the allocator's free memory back: {}\n", over(after_listings_trimmed));
  fmt::print("peak per listing over what was resident before it: {:+.0f} MiB; built as a JSON tree and then text, "
             "seal and envelope: {:+.0f} MiB; ratio {:.2f}x\n",
             peak, tree_peak, tree_peak > 0 ? peak / tree_peak : 0.0);
  fmt::print("a burst of {} files created in a watched root, settled: {} (goal <= +64)\n", burst_files,
             over(after_burst));
  watcher->reset();
  std::fflush(stdout);
  // Ends without the runtime's teardown, so the scratch folder's 400,000 files go first.
  std::error_code ignored;
  fs::remove_all(scratch.path(), ignored);
  std::_Exit(0);
}
