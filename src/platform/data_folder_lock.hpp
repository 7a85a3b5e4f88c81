#pragma once
// One program per data folder: an exclusive lock (flock) on a lock file in the folder, held
// until the process ends; the kernel lets go of it however the process ends.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_handle.hpp"

namespace calvenmoor {

// Takes the lock on `<folder>/instance.lock` without waiting. The descriptor holds it (it is
// not passed on to programs started later); nothing when another process holds it; an error
// (the system's text) when the lock file cannot be opened or locked.
std::expected<std::optional<FileHandle>, std::string> lock_data_folder(const std::filesystem::path& folder);

}  // namespace calvenmoor
