#include "sync/sync_watcher.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "files/access.hpp"
#include "platform/large_buffers.hpp"
#include "sync/sync_rules.hpp"
#include "util/blocking_task.hpp"
#include "util/runtime.hpp"
#include "util/spawn.hpp"

namespace calvenmoor {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace {

// One settle-and-push task, on a strand of its own so that its cancellation is emitted on
// the thread that runs it. `finished` is set on that strand when the task ends, so a late
// cancellation does nothing; `on_finished` then runs there too.
class SyncTask {
 public:
  SyncTask(asio::any_io_executor executor, fs::path path, std::string action, std::string relative_path,
           std::shared_ptr<CryptoState> state, std::chrono::milliseconds settle_delay,
           std::function<void()> on_finished)
      : strand_(asio::make_strand(executor)), control_(std::make_shared<Control>()) {
    // The signal must outlive the task's own teardown, which follows the completion
    // handler: the handler hands its reference to a later turn of the strand.
    auto on_end = [control = control_, strand = strand_, on_finished = std::move(on_finished)](
                      const std::exception_ptr& escaped) mutable {
      if (escaped) report_escaped_exception("sync push", escaped);
      control->finished = true;
      on_finished();
      asio::post(strand, [control = std::move(control)] {});
    };
    asio::co_spawn(strand_,
                   settle_and_push_file(std::move(path), std::move(action), std::move(relative_path),
                                        std::move(state), settle_delay),
                   asio::bind_cancellation_slot(control_->signal.slot(), std::move(on_end)));
  }

  void cancel() const {
    asio::post(strand_, [control = control_] {
      if (!control->finished) control->signal.emit(asio::cancellation_type::terminal);
    });
  }

 private:
  struct Control {
    asio::cancellation_signal signal;
    bool finished = false;
  };
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<Control> control_;
};

// Path as reported -> the latest task started for it. A task that ends takes its entry out
// (unless a newer task of its path replaced it), so only paths still settling hold memory.
// Used by the event loop and by the tasks' ends, on their strands: behind a lock.
class PendingSyncTasks : public std::enable_shared_from_this<PendingSyncTasks> {
 public:
  // Cancels the path's running task, if any; its end takes its entry out.
  void cancel(const fs::path& path) {
    std::lock_guard lock(mutex_);
    if (auto it = tasks_.find(path); it != tasks_.end()) it->second.task.cancel();
  }

  // Cancels the path's running task, if any, and starts `path`'s new one in its place.
  void replace(asio::any_io_executor executor, const fs::path& path, std::string action, std::string relative_path,
               std::shared_ptr<CryptoState> state, std::chrono::milliseconds settle_delay) {
    std::lock_guard lock(mutex_);
    executor_ = executor;
    const std::uint64_t id = ++last_id_;
    auto on_finished = [weak = weak_from_this(), path, id] {
      if (auto pending = weak.lock()) pending->forget(path, id);
    };
    Entry entry{id, SyncTask(std::move(executor), path, std::move(action), std::move(relative_path), std::move(state),
                             settle_delay, std::move(on_finished))};
    if (auto it = tasks_.find(path); it != tasks_.end()) {
      it->second.task.cancel();
      it->second = std::move(entry);
    } else {
      tasks_.emplace(path, std::move(entry));
      most_since_empty_ = std::max(most_since_empty_, tasks_.size());
    }
  }

 private:
  struct Entry {
    std::uint64_t id;  // which task of the path this is
    SyncTask task;
  };
  // A task's end, on its strand: its entry goes, unless a newer task holds the path. A task
  // ends on a later turn than the one that started it, so its entry is already in place.
  void forget(const fs::path& path, std::uint64_t id) {
    std::optional<Entry> ended;
    asio::any_io_executor executor;
    {
      std::lock_guard lock(mutex_);
      auto it = tasks_.find(path);
      if (it == tasks_.end() || it->second.id != id) return;
      ended.emplace(std::move(it->second));
      tasks_.erase(it);
      if (!tasks_.empty() || most_since_empty_ < kBurstPaths) return;
      most_since_empty_ = 0;
      executor = executor_;
    }
    // A burst has settled: the many small blocks its tasks freed stay in the allocator's
    // per-thread arenas unless given back.
    ended.reset();
    blocking_pool(executor).post([] { give_freed_memory_back(); });
  }

  static constexpr std::size_t kBurstPaths = 1000;

  std::mutex mutex_;
  std::map<fs::path, Entry> tasks_;
  std::uint64_t last_id_ = 0;
  std::size_t most_since_empty_ = 0;  // paths settling at once since the last time none did
  asio::any_io_executor executor_;
};

bool is_file_now(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The program's own files (its identity above all) are never pushed, even from a shared root
// that holds its data folder, nor through a link into it.
bool is_program_data(const fs::path& path) {
  auto canonical = canonical_path(path);
  return !canonical || is_in_program_data(*canonical);
}

}  // namespace

void on_watch_event(const WatchQueue::Sender& events, std::expected<WatchEvent, std::string> notice,
                    std::stop_token stop) {
  if (!notice) return;
  (void)events.send_blocking(std::move(*notice), stop);
}

asio::awaitable<void> run_sync_event_loop(WatchQueue::Receiver events, std::shared_ptr<CryptoState> state,
                                          std::chrono::milliseconds settle_delay) {
  auto executor = co_await asio::this_coro::executor;
  const auto pending_sync_tasks = std::make_shared<PendingSyncTasks>();
  while (auto event = co_await events.receive()) {
    const char* action = event->kind == WatchEvent::Kind::created ? "CREATE" : "MODIFY";
    for (fs::path& path : event->paths) {
      // Every later notice for a path ends the task an earlier one started, also a notice that
      // is refused below: that task would otherwise open whatever the path holds by then.
      pending_sync_tasks->cancel(path);
      if (event->kind == WatchEvent::Kind::other || is_ignored_name(path)) continue;
      // On the blocking pool: a path that leads into a mount that stopped answering holds
      // up this loop, never a runtime worker.
      auto check = [&path] { return is_file_now(path) && !is_program_data(path); };
      auto accepted = co_await run_blocking(check);
      if (!accepted || !*accepted) continue;
      auto relative = relative_sync_path(path, state->shared_folders.copy());
      if (!relative) continue;
      pending_sync_tasks->replace(executor, path, action, std::move(*relative), state, settle_delay);
    }
  }
}

std::expected<SyncWatchHandle, std::string> start_sync_watcher(std::shared_ptr<CryptoState> state,
                                                               asio::any_io_executor executor,
                                                               std::chrono::milliseconds settle_delay) {
  auto [sender, receiver] = WatchQueue::create(executor, WATCH_EVENT_CAPACITY);
  auto watcher = FolderWatcher::create(
      [sender = std::move(sender)](std::expected<WatchEvent, std::string> notice, std::stop_token stop) {
        on_watch_event(sender, std::move(notice), stop);
      });
  if (!watcher) return std::unexpected(watcher.error());

  // Roots that are missing or cannot be watched are skipped there, as the watch fails.
  (*watcher)->watch_in_background(state->shared_folders.copy());
  spawn_task(executor, run_sync_event_loop(std::move(receiver), std::move(state), settle_delay), "sync event loop");
  return std::move(*watcher);
}

}  // namespace calvenmoor
