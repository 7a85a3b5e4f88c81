#pragma once
// UTF-8 checks and the lossy conversion used wherever a file-system path becomes text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace calvenmoor {

bool is_valid_utf8(std::string_view bytes);

// What is wrong with text that is not UTF-8: "invalid utf-8 sequence of {n} bytes from index
// {i}", or "incomplete utf-8 byte sequence from index {i}" when the text ends inside a
// sequence; nothing for valid text.
std::optional<std::string> utf8_error(std::string_view bytes);

// Replaces each maximal ill-formed subsequence with U+FFFD, as the Unicode standard
// recommends; valid text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace calvenmoor
