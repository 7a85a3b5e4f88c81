#include "platform/folder_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/file_handle.hpp"
#include "platform/system_error.hpp"
#include "util/path_within.hpp"

namespace calvenmoor {
namespace fs = std::filesystem;
namespace {

// No access or open events: the watcher's own reading of a file must raise nothing.
constexpr std::uint32_t kWatchedChanges =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE;

WatchEvent::Kind kind_of(std::uint32_t mask, bool move_pairs_with_previous) {
  if (mask & IN_CREATE) return WatchEvent::Kind::created;
  if (mask & IN_MOVED_TO) return move_pairs_with_previous ? WatchEvent::Kind::modified : WatchEvent::Kind::created;
  if (mask & IN_DELETE) return WatchEvent::Kind::other;
  return WatchEvent::Kind::modified;
}

}  // namespace

// Two threads: the reader drains the kernel's change queue as fast as it fills and keeps the
// watches up to date; the delivery thread hands the notices to the handler, which may block.
// Between them lies the watcher's own buffer, so a slow handler never makes the kernel's
// fixed-size queue overflow (which would lose notices). A notice for the same path as the
// last one still waiting replaces it: the newer notice would supersede it anyway.
struct FolderWatcher::Impl {
  using Notice = std::expected<WatchEvent, std::string>;

  Handler handler;
  FileHandle inotify;
  FileHandle wake;
  // Watch descriptor -> the folder paths it reports under (one per spelling that reached it).
  // The reader and `watch_recursive` both add watches, hence the lock.
  std::mutex mutex;
  std::unordered_map<int, std::vector<fs::path>> folders;
  std::uint32_t last_moved_from_cookie = 0;

  std::mutex notices_mutex;
  std::condition_variable_any notices_ready;
  std::deque<Notice> notices;

  std::jthread delivery;
  std::jthread reader;
  std::mutex setups_mutex;
  std::vector<std::jthread> setups;  // one per root handed to watch_in_background

  void enqueue(Notice notice) {
    {
      std::lock_guard lock(notices_mutex);
      if (notice && !notices.empty() && notices.back() && notices.back()->paths == notice->paths) {
        notices.back()->kind = notice->kind;
      } else {
        notices.push_back(std::move(notice));
      }
    }
    notices_ready.notify_one();
  }

  void deliver(WatchEvent::Kind kind, fs::path path) { enqueue(WatchEvent{kind, {std::move(path)}}); }

  void run_delivery(std::stop_token stop) {
    while (true) {
      Notice notice;
      {
        std::unique_lock lock(notices_mutex);
        if (!notices_ready.wait(lock, stop, [&] { return !notices.empty(); })) return;
        notice = std::move(notices.front());
        notices.pop_front();
      }
      handler(std::move(notice), stop);
    }
  }

  std::vector<fs::path> paths_of(int wd) {
    std::lock_guard lock(mutex);
    auto it = folders.find(wd);
    return it == folders.end() ? std::vector<fs::path>{} : it->second;
  }

  void record(int wd, const fs::path& folder) {
    std::lock_guard lock(mutex);
    auto& paths = folders[wd];
    if (std::find(paths.begin(), paths.end(), folder) == paths.end()) paths.push_back(folder);
  }

  // Watches `top` and every folder below it. With `report_files`, files met on the way are
  // reported as created: they may have been written before their folder's watch existed.
  // Unreadable folders are left out; only a failure to watch `top` itself is an error.
  std::expected<void, std::string> watch_tree(const fs::path& top, bool is_root, bool report_files,
                                              std::stop_token stop) {
    std::unordered_set<int> visited;  // a bind mount may lead back into the tree
    std::vector<fs::path> pending{top};
    bool at_top = true;
    while (!pending.empty() && !stop.stop_requested()) {
      fs::path folder = std::move(pending.back());
      pending.pop_back();
      // Below the top only real folders are entered; links are not followed.
      std::uint32_t mask = kWatchedChanges | (at_top && is_root ? 0 : IN_ONLYDIR | IN_DONT_FOLLOW);
      int wd = ::inotify_add_watch(inotify.get(), folder.c_str(), mask);
      if (wd < 0) {
        if (at_top) return std::unexpected(system_error_text("inotify_add_watch", errno));
        continue;
      }
      at_top = false;
      if (!visited.insert(wd).second) continue;
      record(wd, folder);
      std::error_code ec;
      fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        fs::file_type type = it->symlink_status(type_ec).type();
        if (type_ec) continue;
        if (type == fs::file_type::directory) {
          pending.push_back(it->path());
        } else if (report_files) {
          deliver(WatchEvent::Kind::created, it->path());
        }
      }
    }
    return {};
  }

  // A folder moved away (or renamed): its subtree no longer reports under `top`. Watches
  // left without any path are collected so they can be removed once the batch is done (a
  // rename's other half in the same batch gives them their new paths first).
  void forget_below(const fs::path& top, std::vector<int>& emptied) {
    std::lock_guard lock(mutex);
    for (auto& [wd, paths] : folders) {
      auto removed = std::erase_if(paths, [&](const fs::path& p) { return path_is_within(top, p); });
      if (removed > 0 && paths.empty()) emptied.push_back(wd);
    }
  }

  void drop_emptied(const std::vector<int>& emptied) {
    std::lock_guard lock(mutex);
    for (int wd : emptied) {
      auto it = folders.find(wd);
      if (it == folders.end() || !it->second.empty()) continue;
      ::inotify_rm_watch(inotify.get(), wd);
      folders.erase(it);
    }
  }

  void handle(const inotify_event& event, std::stop_token stop, std::vector<int>& emptied) {
    if (event.mask & IN_Q_OVERFLOW) {
      enqueue(std::unexpected("the system's change buffer overflowed"));
      return;
    }
    if (event.mask & IN_IGNORED) {
      std::lock_guard lock(mutex);
      folders.erase(event.wd);
      return;
    }
    // A watched folder's own change: its parent's watch reports it under its name.
    if (event.len == 0 && (event.mask & IN_ISDIR)) return;

    bool pairs = (event.mask & IN_MOVED_TO) && event.cookie != 0 && event.cookie == last_moved_from_cookie;
    if (event.mask & IN_MOVED_FROM) last_moved_from_cookie = event.cookie;
    WatchEvent::Kind kind = kind_of(event.mask, pairs);
    bool is_folder = event.mask & IN_ISDIR;

    for (const fs::path& base : paths_of(event.wd)) {
      fs::path path = event.len > 0 ? base / event.name : base;
      if (is_folder && (event.mask & IN_MOVED_FROM)) forget_below(path, emptied);
      deliver(kind, path);
      if (is_folder && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
        (void)watch_tree(path, /*is_root=*/false, /*report_files=*/(event.mask & IN_CREATE) != 0, stop);
      }
    }
  }

  void run_reader(std::stop_token stop) {
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        enqueue(std::unexpected(system_error_text("poll", errno)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (fds[1].revents != 0) break;
      ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) enqueue(std::unexpected(system_error_text("read", errno)));
        continue;
      }
      std::vector<int> emptied;
      for (ssize_t offset = 0; offset < n && !stop.stop_requested();) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        handle(*event, stop, emptied);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      drop_emptied(emptied);
    }
  }
};

std::expected<std::unique_ptr<FolderWatcher>, std::string> FolderWatcher::create(Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->inotify.is_open()) return std::unexpected(system_error_text("inotify_init1", errno));
  impl->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake.is_open()) return std::unexpected(system_error_text("eventfd", errno));
  try {
    impl->delivery = std::jthread([raw = impl.get()](std::stop_token stop) { raw->run_delivery(stop); });
    impl->reader = std::jthread([raw = impl.get()](std::stop_token stop) { raw->run_reader(stop); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FolderWatcher::~FolderWatcher() {
  {
    std::lock_guard lock(impl_->setups_mutex);
    for (auto& setup : impl_->setups) setup.request_stop();
  }
  impl_->reader.request_stop();
  std::uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof one);
  impl_->reader.join();
  wait_until_set_up();
  impl_->delivery.request_stop();
  impl_->delivery.join();
}

std::expected<void, std::string> FolderWatcher::watch_recursive(const fs::path& root) {
  return impl_->watch_tree(root, /*is_root=*/true, /*report_files=*/false, impl_->reader.get_stop_token());
}

void FolderWatcher::watch_in_background(std::vector<fs::path> roots) {
  std::lock_guard lock(impl_->setups_mutex);
  for (fs::path& root : roots) {
    try {
      impl_->setups.emplace_back([impl = impl_.get(), root = std::move(root)](std::stop_token stop) {
        (void)impl->watch_tree(root, /*is_root=*/true, /*report_files=*/false, stop);
      });
    } catch (const std::system_error&) {
      // No thread for it: the root stays unwatched, like one that cannot be watched.
    }
  }
}

void FolderWatcher::wait_until_set_up() {
  std::vector<std::jthread> setups;
  {
    std::lock_guard lock(impl_->setups_mutex);
    setups.swap(impl_->setups);
  }
  for (auto& setup : setups) setup.join();
}

}  // namespace calvenmoor
