#pragma once
// The access rule that confines a device's paths to what the owner shares, and the directory
// listing of READ_DIR. Both block on the file system, hold no locks and keep no state: callers
// copy the shared roots and the share-entire-PC flag out of `CryptoState` first.
#include <dirent.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/checked_open.hpp"
#include "util/json.hpp"

namespace calvenmoor {

// One directory entry. `path` is the listed path joined with the name; both texts are UTF-8
// with invalid sequences replaced by U+FFFD. `is_dir` is false for a link to a folder.
struct FileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;

  // The entry inside a READ_DIR reply: {"is_dir","name","path","size"}.
  Json to_json() const;
  bool operator==(const FileEntry&) const = default;
};

// Share-entire-PC on: any existing path (links followed). Off: where the path, opened, really
// leads (files/checked_open) lies under the canonical form of some root, compared component by
// component (/data covers /data/x but not /database); roots that cannot be resolved are skipped. Either way a path
// whose canonical form lies in the program's data folder is refused. Every file-system error
// counts as refused.
bool path_is_allowed(const std::vector<std::filesystem::path>& roots, bool share_entire_pc,
                     const std::filesystem::path& path);

// The entries of one directory in the order the file system returns them, without "." and
// "..", and without every entry whose full path contains "node_modules", ".git" or "target"
// in any letter case. Errors: "Path does not exist: {}", "Path is not a directory: {}", or the
// system's text when the directory cannot be opened.
std::expected<std::vector<FileEntry>, std::string> list_directory(std::string_view path);
// The same for a folder already opened (files/checked_open), its entries named below `path`;
// a failed open gives the error the listing of a path gives for it.
std::expected<std::vector<FileEntry>, std::string> list_opened_directory(
    std::expected<FileHandle, CheckedOpenError> folder, std::string_view path);

// One entry as a DirectoryReader read it; its texts last until the next entry is read.
struct ListedEntry {
  std::string_view name;
  std::string_view path;
  bool is_dir = false;
  std::uint64_t size = 0;
};

// The entries of list_opened_directory read one at a time, for callers that write each one
// out as it comes and so hold no list of them: the same entries, order and errors.
class DirectoryReader {
 public:
  static std::expected<DirectoryReader, std::string> open(std::expected<FileHandle, CheckedOpenError> folder,
                                                          std::string_view path);
  // The next entry; nothing at the end.
  const ListedEntry* next();

 private:
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  DirectoryReader(std::unique_ptr<DIR, DirCloser> dir, std::string prefix);

  std::unique_ptr<DIR, DirCloser> dir_;
  std::string prefix_;       // the listed path and a separator
  std::string prefix_text_;  // the same as UTF-8
  std::string full_path_;    // of the entry being read, as the file system names it
  std::string name_text_;    // a name that needed its invalid UTF-8 replaced
  std::string path_text_;
  ListedEntry entry_;
};

// Pieces of the rule, shared with the upload receiver's destination test and the sync watcher.
// The canonical form of an existing path (links resolved); nothing when it cannot be resolved.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// True when the canonical path `canonical` is the program's data folder (`app_data_dir`,
// resolved now) or lies below it. That folder holds the secret key and the trusted devices:
// it lies outside every shared root, even when a shared folder contains it.
bool is_in_program_data(const std::filesystem::path& canonical);
// True when the canonical path `canonical` lies in what is shared: not in the program's data
// folder, and then anywhere with share-entire-PC, else under some root resolved now.
bool is_shared_location(const std::vector<std::filesystem::path>& roots, bool share_entire_pc,
                        const std::filesystem::path& canonical);

}  // namespace calvenmoor
