/*
 * Opens in two steps so that the access rule judges the file actually reached. An O_PATH open
 * follows links without reading anything, and the descriptor's resolved location is checked
 * against the scope. Its type is then checked with fstat, and only after that is the same file
 * reopened for reading through its /proc/self/fd link. The public calls differ only in whether a
 * scope is passed and whether the reopen happens.
 */
#include "files/checked_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "files/access.hpp"

namespace calvenmoor {
namespace {

std::unexpected<CheckedOpenError> failure(CheckedOpenError::Kind kind, int error = 0) {
  return std::unexpected(CheckedOpenError{kind, error});
}

// Read as a link, this names the descriptor's resolved path; opened, it reaches the file the
// descriptor holds.
std::string descriptor_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where the descriptor's file really is: the path the kernel resolved for it, links and ".."
// gone, so the canonical form the access rule compares.
std::optional<std::filesystem::path> real_location(int fd) {
  std::error_code error;
  auto location = std::filesystem::read_symlink(descriptor_link(fd), error);
  // Only an absolute path can be compared against the roots, so anything else counts as unknown
  // and is refused by the caller.
  if (error || !location.is_absolute()) return std::nullopt;
  return location;
}

std::expected<FileHandle, CheckedOpenError> locate(const std::filesystem::path& path, const AccessScope* scope) {
  using Kind = CheckedOpenError::Kind;
  // An empty path or one with an embedded NUL cannot be passed to open as written, so it is
  // reported as missing, with ENOENT.
  if (path.empty() || path.native().find('\0') != std::string::npos) return failure(Kind::unreachable, ENOENT);
  FileHandle located(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!located.is_open()) return failure(Kind::unreachable, errno);
  if (scope) {
    auto location = real_location(located.get());
    // An unreadable location is refused rather than unreachable, and no errno is kept for it.
    if (!location || !is_shared_location(scope->roots, scope->share_entire_pc, *location)) {
      return failure(Kind::refused);
    }
  }
  return located;
}

std::expected<FileHandle, CheckedOpenError> open_for_reading(const std::filesystem::path& path, OpenedType type,
                                                             const AccessScope* scope) {
  using Kind = CheckedOpenError::Kind;
  auto located = locate(path, scope);
  if (!located) return std::unexpected(located.error());
  struct stat info {};
  if (::fstat(located->get(), &info) != 0) return failure(Kind::unreachable, errno);
  const bool wanted = type == OpenedType::folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!wanted) return failure(Kind::wrong_type, type == OpenedType::folder ? ENOTDIR : EINVAL);
  // The magic link reopens the very file the descriptor holds, whatever its path leads to now.
  const int flags = O_RDONLY | O_CLOEXEC | (type == OpenedType::folder ? O_DIRECTORY : 0);
  FileHandle file(::open(descriptor_link(located->get()).c_str(), flags));
  if (!file.is_open()) return failure(Kind::open_failed, errno);
  return file;
}

}  // namespace

std::expected<FileHandle, CheckedOpenError> locate_checked(const AccessScope& scope,
                                                           const std::filesystem::path& path) {
  return locate(path, &scope);
}

std::expected<FileHandle, CheckedOpenError> open_checked(const AccessScope& scope, const std::filesystem::path& path,
                                                         OpenedType type) {
  return open_for_reading(path, type, &scope);
}

std::expected<FileHandle, CheckedOpenError> open_unchecked(const std::filesystem::path& path, OpenedType type) {
  // A null scope skips the location check entirely; the type check and the reopen through the
  // descriptor still run.
  return open_for_reading(path, type, nullptr);
}

}  // namespace calvenmoor
