#pragma once
// Opening what a device asks for so that the access rule decides on what was opened, not on a
// path that may lead elsewhere a moment later: the path is opened with links followed but
// without reading anything or opening any device (O_PATH); the descriptor's real location
// (/proc/self/fd) and type are checked; only then is that same file or folder opened for
// reading, through the descriptor. A link whose target lies in what is shared is followed as
// before; the program's data folder is never reached. All calls block on the file system.
#include <expected>
#include <filesystem>
#include <vector>

#include "platform/file_handle.hpp"

namespace calvenmoor {

// What one request may reach: the shared roots and the share-entire-PC flag, copied out of
// `CryptoState` when the request was decided.
struct AccessScope {
  std::vector<std::filesystem::path> roots;
  bool share_entire_pc = false;
};

enum class OpenedType { regular_file, folder };

// Why nothing was opened for reading, with the errno where a call failed.
struct CheckedOpenError {
  enum class Kind {
    unreachable,  // the path does not lead to anything (missing, no search permission, ...)
    refused,      // what it leads to lies outside what is shared, or in the data folder
    wrong_type,   // not a regular file / not a folder
    open_failed,  // the open for reading failed (no read permission, ...)
  } kind;
  int error = 0;
};

// Opens `path` with links followed but reading nothing (O_PATH) and checks where it really is
// against the access rule of `scope`: that descriptor, or why not (unreachable or refused).
std::expected<FileHandle, CheckedOpenError> locate_checked(const AccessScope& scope, const std::filesystem::path& path);

// Opens `path` for reading, read-only and close-on-exec, once what it leads to has passed the
// access rule of `scope` (as `path_is_allowed` decides on a path) and is of `type`. Nothing is
// opened for reading before both checks hold, so no FIFO or device is ever opened.
std::expected<FileHandle, CheckedOpenError> open_checked(const AccessScope& scope, const std::filesystem::path& path,
                                                         OpenedType type);

// The same without the access rule, for a folder the owner named (a READ_DIR's fallback root,
// the listing of a path the caller has decided on).
std::expected<FileHandle, CheckedOpenError> open_unchecked(const std::filesystem::path& path, OpenedType type);

}  // namespace calvenmoor
