#include "files/upload_temporaries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/file_handle.hpp"

namespace calvenmoor {
namespace {

// An exit waits this long for the removals, so that a folder on a hung mount cannot hold it.
constexpr auto kExitRemovalLimit = std::chrono::seconds(5);
// The list file is rewritten with only the live entries once it holds this many more.
constexpr std::size_t kStaleEntriesBeforeRewrite = 256;

// Removes `path` only while it is a regular file with a temporary's name; a link is not
// followed. Blocks on the file system.
void remove_temporary(const std::filesystem::path& path) {
  if (!is_upload_temporary_name(path.filename().native())) return;
  FileHandle folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return;
  struct stat info {};
  if (::fstatat(folder.get(), path.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
    ::unlinkat(folder.get(), path.filename().c_str(), 0);
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a list that cannot be written only loses the clean-up after a crash
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The listed paths, and the list file: entries ended by a NUL byte (a path may hold a line
// feed, never a NUL), appended at each listing and rewritten when mostly stale.
class TemporariesList {
 public:
  static TemporariesList& instance() {
    static TemporariesList list;
    return list;
  }

  std::vector<std::filesystem::path> take_file(const std::filesystem::path& list_file) {
    std::lock_guard lock(mutex_);
    std::vector<std::filesystem::path> earlier;
    if (auto contents = read_whole_file(list_file)) {
      std::string_view rest = *contents;
      while (!rest.empty()) {
        const auto end = rest.find('\0');
        if (end == std::string_view::npos) break;  // a partly written last entry
        if (end > 0) earlier.emplace_back(std::string(rest.substr(0, end)));
        rest.remove_prefix(end + 1);
      }
    }
    file_.reset(::open(list_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    rewrite();
    return earlier;
  }

  void add(const std::string& path) {
    std::lock_guard lock(mutex_);
    live_.insert(path);
    if (!file_.is_open()) return;
    write_all(file_.get(), std::string_view(path.c_str(), path.size() + 1));
    ++entries_in_file_;
  }

  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (auto found = live_.find(path); found != live_.end()) live_.erase(found);
    if (file_.is_open() && (live_.empty() || entries_in_file_ > live_.size() + kStaleEntriesBeforeRewrite)) rewrite();
  }

  std::vector<std::filesystem::path> live() {
    std::lock_guard lock(mutex_);
    return {live_.begin(), live_.end()};
  }

 private:
  void rewrite() {
    if (!file_.is_open()) return;
    if (::ftruncate(file_.get(), 0) != 0) return;
    std::string contents;
    for (const auto& path : live_) contents.append(path.c_str(), path.size() + 1);
    write_all(file_.get(), contents);
    entries_in_file_ = live_.size();
  }

  std::mutex mutex_;
  std::multiset<std::string> live_;
  FileHandle file_;
  std::size_t entries_in_file_ = 0;
};

}  // namespace

bool is_upload_temporary_name(std::string_view name) {
  constexpr std::string_view prefix = ".calvenmoor-";
  constexpr std::string_view suffix = ".part";
  constexpr std::size_t digits = 16;
  if (name.size() != prefix.size() + digits + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  return std::ranges::all_of(name.substr(prefix.size(), digits),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void keep_upload_temporaries_list(const std::filesystem::path& list_file) {
  auto earlier = TemporariesList::instance().take_file(list_file);
  if (earlier.empty()) return;
  // A shared folder may be on a mount that stopped answering: start-up does not wait for it.
  std::thread([earlier = std::move(earlier)] {
    for (const auto& path : earlier) remove_temporary(path);
  }).detach();
}

void remove_unfinished_upload_temporaries() {
  auto live = TemporariesList::instance().live();
  if (live.empty()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto removed = done->get_future();
  // Those still there after the wait stay listed in the file: the next start removes them.
  std::thread([live = std::move(live), done] {
    for (const auto& path : live) remove_temporary(path);
    done->set_value();
  }).detach();
  removed.wait_for(kExitRemovalLimit);
}

ListedUploadTemporary::ListedUploadTemporary(int folder, std::string_view name) {
  std::error_code error;
  auto location = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder), error);
  if (error) return;
  path_ = (location / name).string();
  TemporariesList::instance().add(path_);
}

ListedUploadTemporary::ListedUploadTemporary(ListedUploadTemporary&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

ListedUploadTemporary& ListedUploadTemporary::operator=(ListedUploadTemporary&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) TemporariesList::instance().remove(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ListedUploadTemporary::~ListedUploadTemporary() {
  if (!path_.empty()) TemporariesList::instance().remove(path_);
}

}  // namespace calvenmoor
