#pragma once
// How config.json and trusted_devices.json are read and saved: a file that is there but
// cannot be used is moved aside in the data folder, never overwritten, and every failed save
// is printed and handed back to the caller.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/atomic_file.hpp"

namespace calvenmoor {

// Both files hold a few hundred bytes per device; anything larger is not one of them.
inline constexpr std::size_t kMaxSettingsFileSize = 4 * 1024 * 1024;

std::expected<std::string, FileReadError> read_settings_file(const std::filesystem::path& file);

// Moves `file` aside as damaged and prints one line on the error output naming it, `reason`
// and where it is kept, then `what_follows`. When it cannot be moved, nothing is printed and
// the error (naming the file and both reasons) says that it was left as it was.
std::expected<void, std::string> keep_damaged_file(const std::filesystem::path& file, std::string_view reason,
                                                   std::string_view what_follows);

// Replaces `file` atomically with `contents`. A failure prints one line on the error output;
// the error is the same text, "Could not save <file>: <reason>".
std::expected<void, std::string> save_settings_file(const std::filesystem::path& file, std::string_view contents,
                                                    mode_t mode);

}  // namespace calvenmoor
