#pragma once
// Replaces a file's contents atomically: a temporary file in the same folder is written,
// flushed to disk, given `mode`, and renamed over the target, so readers and crashes see
// either the old or the new contents, never a mix.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace calvenmoor {

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view contents, mode_t mode);

// Removes the temporary files that `write_file_atomically` left beside `target` when the
// process was killed mid-write (".<name>.XXXXXX", six letters or digits); nothing else.
void remove_leftover_temporary_files(const std::filesystem::path& target);

// Reads a whole file; the error names what failed.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Why `read_regular_file` gave no contents.
struct FileReadError {
  enum class Kind {
    missing,   // nothing at the path (ENOENT)
    unusable,  // something is there, but not a regular file of at most the size asked for
    failed,    // opening or reading failed for another reason: permission, descriptors, I/O
  };
  Kind kind;
  std::string text;  // the reason, as the system or the check gives it
};

// The contents of a regular file of at most `max_size` bytes (links followed). A FIFO, a
// device or a folder is refused without blocking or reading from it.
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_size);

// Renames `path` (a file, folder or link) to "<name>.damaged-<UTC time>" in its own folder,
// adding "-2", "-3"... rather than replacing anything; answers the new path.
std::expected<std::filesystem::path, std::string> move_aside_as_damaged(
    const std::filesystem::path& path, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace calvenmoor
