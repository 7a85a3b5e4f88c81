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

// Reads a whole file; the error names what failed.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace calvenmoor
