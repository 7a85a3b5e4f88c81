#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/file_handle.hpp"
#include "platform/system_error.hpp"

namespace calvenmoor {
namespace {

constexpr std::string_view kTemporarySuffix = "XXXXXX";  // filled in by mkstemp with letters and digits

// The name of `target`'s temporary file, up to the random part.
std::string temporary_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + "."; }

bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kTemporarySuffix.size()) return false;
  return std::ranges::all_of(name.substr(prefix.size()),
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// "20261217T003439Z"
std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text, length);
}

// rename(2) that never replaces what is at `to`; EEXIST when something is.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without RENAME_NOREPLACE: look first.
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view contents, mode_t mode) {
  // A dot name keeps the temporary file out of the sync watcher's view.
  std::string temp = (target.parent_path() / (temporary_prefix(target) + std::string(kTemporarySuffix))).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(system_error_text("create temporary file", errno));
  auto fail = [&](std::string_view what) {
    std::string error = system_error_text(what, errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  };
  if (::fchmod(fd, mode) != 0) return fail("set file mode");
  if (!write_all(fd, contents)) return fail("write");
  if (::fsync(fd) != 0) return fail("flush");
  if (::close(fd) != 0) {
    std::string error = system_error_text("close", errno);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::string error = system_error_text("rename", errno);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

void remove_leftover_temporary_files(const std::filesystem::path& target) {
  const std::string prefix = temporary_prefix(target);
  std::error_code error;
  for (std::filesystem::directory_iterator entry(target.parent_path(), error), end; !error && entry != end;
       entry.increment(error)) {
    if (!is_temporary_name(entry->path().filename().string(), prefix)) continue;
    // Plain files only, as the writer makes them; never a link or a folder.
    std::error_code ignored;
    if (entry->symlink_status(ignored).type() == std::filesystem::file_type::regular) {
      std::filesystem::remove(entry->path(), ignored);
    }
  }
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(system_error_text("open " + path.string(), errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected("read " + path.string());
  return std::move(buffer).str();
}

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_size) {
  using Kind = FileReadError::Kind;
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer (and some devices wait too).
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.is_open()) {
    const int error = errno;
    struct stat link {};
    if (error == ENOENT && ::lstat(path.c_str(), &link) == 0) {
      return std::unexpected(FileReadError{Kind::unusable, "a link to nothing"});
    }
    return std::unexpected(FileReadError{error == ENOENT ? Kind::missing : Kind::failed, system_error_text("open", error)});
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return std::unexpected(FileReadError{Kind::failed, system_error_text("status", errno)});
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(FileReadError{Kind::unusable, "not a regular file"});
  auto too_large = [&] {
    return std::unexpected(FileReadError{Kind::unusable, "larger than " + std::to_string(max_size) + " bytes"});
  };
  if (static_cast<std::uintmax_t>(info.st_size) > max_size) return too_large();
  // Room for the size fstat gave and one byte more, so the usual read ends at once; a file
  // that grew meanwhile (or one that reports no size, as /proc's do) makes the buffer grow, up
  // to one byte past the limit, so that growth beyond the limit is noticed. Files read every
  // second never pay for the whole limit.
  constexpr std::size_t kFirstRead = 4096;
  std::string contents(std::min(std::max(static_cast<std::size_t>(info.st_size) + 1, kFirstRead), max_size + 1), '\0');
  std::size_t total = 0;
  for (;;) {
    if (total == contents.size()) {
      if (contents.size() > max_size) break;
      contents.resize(std::min(contents.size() * 2, max_size + 1));
    }
    ssize_t got = ::read(file.get(), contents.data() + total, contents.size() - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileReadError{Kind::failed, system_error_text("read", errno)});
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  if (total > max_size) return too_large();
  contents.resize(total);
  return contents;
}

std::expected<std::filesystem::path, std::string> move_aside_as_damaged(const std::filesystem::path& path,
                                                                       std::chrono::system_clock::time_point now) {
  const std::string base = path.filename().string() + ".damaged-" + utc_stamp(now);
  for (int attempt = 1; attempt <= 100; ++attempt) {
    std::filesystem::path aside = path.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
    const int error = rename_without_replacing(path, aside);
    if (error == 0) return aside;
    if (error != EEXIST) return std::unexpected(system_error_text("rename", error));
  }
  return std::unexpected(system_error_text("rename", EEXIST));
}

}  // namespace calvenmoor
