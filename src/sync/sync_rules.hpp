#pragma once
// Which changed files the sync watcher takes, and the path a phone sees for them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace calvenmoor {

// The path's last component as text (invalid UTF-8 replaced by U+FFFD); empty when the
// path has none ("/", "..", "").
std::string last_component_text(const std::filesystem::path& path);

// True when the last component is excluded from syncing: it starts with "." (except
// ".calvenignore"), contains ".calvenconflict-", or ends with ".part". Case-sensitive.
bool is_ignored_name(const std::filesystem::path& path);

// The path relative to the first root (in list order) whose components lead the path's,
// joined with "/"; empty for the root itself; nothing when no root contains it. Repeated or
// trailing separators do not matter; links and ".." are not resolved.
std::optional<std::string> relative_sync_path(const std::filesystem::path& path,
                                              const std::vector<std::filesystem::path>& roots);

}  // namespace calvenmoor
