/*
 * Decides which changed names the sync watcher skips and gives the relative text a phone sees,
 * both from the component list components() builds, so repeated separators and inner "." never
 * change a match.
 */
#include "sync/sync_rules.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace calvenmoor {
namespace fs = std::filesystem;
namespace {

// The components as the path syntax splits them: empty names (repeated or trailing
// separators) and "." after the first component are dropped.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    const std::string& name = part.native();
    if (name.empty() || (name == "." && !parts.empty())) continue;
    parts.push_back(name);
  }
  return parts;
}

}  // namespace

std::string last_component_text(const fs::path& path) {
  auto parts = components(path);
  if (parts.empty()) return {};
  const std::string& last = parts.back();
  // "/" as the last component means the path is only the root directory, with no name of its own.
  if (last == "/" || last == "." || last == "..") return {};
  return lossy_utf8(last);
}

bool is_ignored_name(const fs::path& path) {
  std::string name = last_component_text(path);
  if (name.starts_with('.') && name != ".calvenignore") return true;
  if (name.find(".calvenconflict-") != std::string::npos) return true;
  return name.size() >= 5 && name.ends_with(".part");
}

std::optional<std::string> relative_sync_path(const fs::path& path, const std::vector<fs::path>& roots) {
  auto parts = components(path);
  for (const fs::path& root : roots) {
    auto root_parts = components(root);
    // Whole components are compared, so "/data/ab" does not lie under root "/data/a".
    if (root_parts.size() > parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
      continue;
    }
    fs::path rest;
    // Root "/srv/share" and path "/srv/share/docs//a.txt" skip "/", "srv", "share", leaving
    // "docs/a.txt".
    for (auto it = parts.begin() + std::ssize(root_parts); it != parts.end(); ++it) rest /= *it;
    return lossy_utf8(rest.native());
  }
  return std::nullopt;
}

}  // namespace calvenmoor
