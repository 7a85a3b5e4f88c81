#pragma once
// The directory-change watcher: inotify over whole folder trees, on threads of its own.
//  - `watch_recursive` watches a folder and every folder below it (or a single file);
//    folders that appear later get their watches as they appear, and files already inside
//    a newly created folder are reported as created.
//  - Kinds: created and moved in are `created`; written, attributes changed, closed after
//    writing and both names of a move inside the watch are `modified`; removed is `other`.
//    Reading a file raises nothing.
//  - Each notice carries one full path: the watched root exactly as given, then the names
//    below it. A folder reached from two roots reports once per root.
//  - The handler runs on the watcher's delivery thread, one notice at a time and in order;
//    it may block (the system's changes are still read meanwhile, into the watcher's own
//    buffer, so none is lost), and should return once its stop token is triggered (the
//    watcher is closing). Consecutive waiting notices for one path collapse into the last.
//  - Destroying the watcher ends every watch and joins its threads.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace calvenmoor {

struct WatchEvent {
  enum class Kind { created, modified, other };
  Kind kind = Kind::other;
  std::vector<std::filesystem::path> paths;
};

class FolderWatcher {
 public:
  // A watch error (the system's event buffer overflowed, a read failed) arrives as the error.
  using Handler = std::function<void(std::expected<WatchEvent, std::string>, std::stop_token)>;

  static std::expected<std::unique_ptr<FolderWatcher>, std::string> create(Handler handler);
  ~FolderWatcher();

  // Watches `root` and its whole subtree. Fails only when `root` itself cannot be watched;
  // folders below it that cannot be read are left out.
  std::expected<void, std::string> watch_recursive(const std::filesystem::path& root);
  // Watches each root as `watch_recursive` does, each on a thread of its own, and returns at
  // once: a large tree takes long to watch, and a root on a mount that stopped answering
  // holds up neither the caller nor the other roots. A root that cannot be watched is
  // skipped. (Destroying the watcher waits for a set-up that hangs.)
  void watch_in_background(std::vector<std::filesystem::path> roots);
  // Waits until every root handed to `watch_in_background` is watched or skipped.
  void wait_until_set_up();

  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  struct Impl;

 private:
  explicit FolderWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace calvenmoor
