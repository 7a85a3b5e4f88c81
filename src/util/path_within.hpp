#pragma once
// Whether one path lies within another, judged on the paths as written (no file system).
#include <filesystem>

namespace calvenmoor {

// True when `base`'s components equal the first components of `path`: "/a/b" holds "/a/b"
// and "/a/b/c" but not "/a/bc".
bool path_is_within(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace calvenmoor
