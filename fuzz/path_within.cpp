// Two paths (the input split at its first NUL byte, which no path holds) for the containment
// rule: a path holds itself, and for absolute paths written as the callers pass them (normal,
// single slashes, no trailing "/") the rule says what the texts say: the same path, or the base
// followed by "/" and more.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/path_within.hpp"

namespace {

// The path as a caller holds it: lexically normal, with no "//" and no trailing "/" (except
// "/" itself), as canonical paths are.
std::filesystem::path as_callers_hold_it(std::string_view text) {
  std::string single;
  for (const char c : text) {
    if (c != '/' || !single.ends_with('/')) single.push_back(c);
  }
  auto path = std::filesystem::path(single).lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

bool text_says_within(const std::string& base, const std::string& path) {
  if (base == "/") return path.starts_with('/');
  return path == base || (path.starts_with(base) && path[base.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view base_text = input.substr(0, split);
  const std::string_view path_text = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  if (path_text.find('\0') != std::string_view::npos) return 0;

  const std::filesystem::path raw_base{std::string(base_text)};
  const std::filesystem::path raw_path{std::string(path_text)};
  if (!calvenmoor::path_is_within(raw_base, raw_base)) __builtin_trap();
  (void)calvenmoor::path_is_within(raw_base, raw_path);

  const auto base = as_callers_hold_it(base_text);
  const auto path = as_callers_hold_it(path_text);
  if (base.is_absolute() && path.is_absolute() &&
      calvenmoor::path_is_within(base, path) != text_says_within(base.string(), path.string())) {
    __builtin_trap();
  }
  return 0;
}
