/*
 * Opens or creates the lock file, then tries a non-blocking exclusive flock, retrying when a
 * signal interrupts the call.
 */
#include "platform/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/system_error.hpp"

namespace calvenmoor {

std::expected<std::optional<FileHandle>, std::string> lock_data_folder(const std::filesystem::path& folder) {
  const auto path = folder / "instance.lock";
  // O_NOFOLLOW makes the open fail when instance.lock is a symbolic link.
  FileHandle file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.is_open()) return std::unexpected(system_error_text(errno));
  int locked = 0;
  do {
    locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return std::optional<FileHandle>(std::move(file));
  // EWOULDBLOCK means another open file description already holds the lock.
  if (errno == EWOULDBLOCK) return std::optional<FileHandle>();
  return std::unexpected(system_error_text(errno));
}

}  // namespace calvenmoor
