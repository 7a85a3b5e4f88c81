#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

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

}  // namespace calvenmoor
