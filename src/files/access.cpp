#include "files/access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "files/checked_open.hpp"
#include "platform/folders.hpp"
#include "platform/system_error.hpp"
#include "util/path_within.hpp"
#include "util/utf8.hpp"
#include "wire/file_messages.hpp"

namespace calvenmoor {
namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The skip words are ASCII, and no non-ASCII character lower-cases to a run of ASCII letters
// that could complete one, so comparing the bytes ASCII-case-insensitively decides exactly as
// Unicode lower-casing of the text would.
bool is_skipped(std::string_view full_path) {
  static constexpr std::array<std::string_view, 3> kSkipWords = {"node_modules", ".git", "target"};
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t start = 0; start < full_path.size(); ++start) {
    const char first = lower(full_path[start]);
    if (first != 'n' && first != '.' && first != 't') continue;
    for (std::string_view word : kSkipWords) {
      if (word.front() != first || full_path.size() - start < word.size()) continue;
      std::size_t i = 1;
      while (i < word.size() && lower(full_path[start + i]) == word[i]) ++i;
      if (i == word.size()) return true;
    }
  }
  return false;
}

}  // namespace

Json FileEntry::to_json() const {
  return directory_entry_message(is_dir, name, path, size);
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  if (path.empty() || has_nul(path.native())) return std::nullopt;
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

bool is_in_program_data(const std::filesystem::path& canonical) {
  // Resolved at every call, as config_path() is: the folder is wherever the program keeps its
  // files now. A data folder not made yet resolves through its nearest existing parent.
  const std::filesystem::path folder = app_data_dir();
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(folder, error);
  if (error) resolved = std::filesystem::absolute(folder, error).lexically_normal();
  return path_is_within(resolved, canonical);
}

bool is_shared_location(const std::vector<std::filesystem::path>& roots, bool share_entire_pc,
                        const std::filesystem::path& canonical) {
  if (is_in_program_data(canonical)) return false;
  if (share_entire_pc) return true;
  auto covers = [&](const std::filesystem::path& root) {
    auto canonical_root = canonical_path(root);
    return canonical_root && path_is_within(*canonical_root, canonical);
  };
  // Roots written as a prefix of the path are tried first: resolving one of them touches
  // only folders that resolving the path has touched already, so a path under one root is
  // decided without waiting on another root's file system (a mount that stopped answering).
  // Any root that covers the path allows it, so the order changes nothing else.
  auto written_above = [&](const std::filesystem::path& root) { return path_is_within(root.lexically_normal(), canonical); };
  return std::ranges::any_of(roots, [&](const auto& root) { return written_above(root) && covers(root); }) ||
         std::ranges::any_of(roots, [&](const auto& root) { return !written_above(root) && covers(root); });
}

bool path_is_allowed(const std::vector<std::filesystem::path>& roots, bool share_entire_pc,
                     const std::filesystem::path& path) {
  return locate_checked(AccessScope{roots, share_entire_pc}, path).has_value();
}

std::expected<std::vector<FileEntry>, std::string> list_directory(std::string_view path) {
  return list_opened_directory(open_unchecked(std::filesystem::path(path), OpenedType::folder), path);
}

std::expected<std::vector<FileEntry>, std::string> list_opened_directory(
    std::expected<FileHandle, CheckedOpenError> folder, std::string_view path) {
  auto reader = DirectoryReader::open(std::move(folder), path);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::vector<FileEntry> entries;
  while (const ListedEntry* entry = reader->next()) {
    entries.push_back(FileEntry{std::string(entry->name), std::string(entry->path), entry->is_dir, entry->size});
  }
  return entries;
}

std::expected<DirectoryReader, std::string> DirectoryReader::open(std::expected<FileHandle, CheckedOpenError> folder,
                                                                  std::string_view path) {
  if (!folder) {
    switch (folder.error().kind) {
      case CheckedOpenError::Kind::unreachable:
      case CheckedOpenError::Kind::refused:
        return std::unexpected("Path does not exist: " + std::string(path));
      case CheckedOpenError::Kind::wrong_type:
        return std::unexpected("Path is not a directory: " + std::string(path));
      case CheckedOpenError::Kind::open_failed:
        return std::unexpected(system_error_text(folder.error().error));
    }
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(folder->get()));
  if (!dir) return std::unexpected(system_error_text(errno));
  folder->release();  // closed with the directory stream
  std::string prefix(path);
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  return DirectoryReader(std::move(dir), std::move(prefix));
}

DirectoryReader::DirectoryReader(std::unique_ptr<DIR, DirCloser> dir, std::string prefix)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), prefix_text_(lossy_utf8(prefix_)) {}

const ListedEntry* DirectoryReader::next() {
  while (const dirent* entry = ::readdir(dir_.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    full_path_.assign(prefix_).append(name);
    if (is_skipped(full_path_)) continue;
    struct stat entry_info {};
    if (::fstatat(::dirfd(dir_.get()), entry->d_name, &entry_info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A sequence never spans the separator, so the full path's text is the prefix's text
    // followed by the name's.
    if (is_valid_utf8(name)) {
      entry_.name = name;
    } else {
      name_text_ = lossy_utf8(name);
      entry_.name = name_text_;
    }
    path_text_.assign(prefix_text_).append(entry_.name);
    entry_.path = path_text_;
    entry_.is_dir = S_ISDIR(entry_info.st_mode);
    entry_.size = static_cast<std::uint64_t>(entry_info.st_size);
    return &entry_;
  }
  return nullptr;
}

}  // namespace calvenmoor
