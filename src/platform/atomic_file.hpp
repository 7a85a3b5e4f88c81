#pragma once
// Replaces a file's contents atomically: a temporary file in the same folder is written,
// flushed to disk, given `mode`, and renamed over the target, so readers and crashes see
// either the old or the new contents, never a mix.
#include <sys/types.h>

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

}  // namespace calvenmoor
