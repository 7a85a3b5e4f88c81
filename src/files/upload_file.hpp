#pragma once
// The output of one upload. Its bytes go into "<name>.part" inside the destination folder,
// and only the completed, synced file is renamed over "<name>", so an interrupted upload
// leaves an existing file intact. Neither file is ever opened through a symbolic link: the
// folder is held open and both names are reached from it, the ".part" file is always created
// afresh (exclusively, without following links), and a link or folder at the target name is
// refused. All calls block: `write` is one bounded write into the page cache, the others may
// take long and belong on the blocking pool.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace calvenmoor {

inline constexpr std::string_view kPartSuffix = ".part";

class UploadFile {
 public:
  // Opens the destination folder (links in its path followed). Error: the system's text.
  static std::expected<UploadFile, std::string> open_folder(const std::filesystem::path& folder);
  // Where the opened folder really is, for the caller's check against the shared roots.
  std::expected<std::filesystem::path, std::string> folder_location() const;
  // Creates "<name>.part" afresh, replacing a leftover one. Error: the system's text.
  std::expected<void, std::string> create(std::string_view name);

  // Appends all of `bytes`. Error: the system's text.
  std::expected<void, std::string> write(std::string_view bytes);
  // Syncs the data and metadata, then renames the ".part" file over the target (refused if
  // another upload has meanwhile replaced the ".part" file). Error: the system's text.
  std::expected<void, std::string> commit();

  UploadFile(UploadFile&& other) noexcept;
  UploadFile& operator=(UploadFile&& other) noexcept;
  // An upload that never completed removes its own ".part" file.
  ~UploadFile();

 private:
  UploadFile() = default;
  void close_all();

  int folder_fd_ = -1;
  int file_fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string name_;
  std::string part_name_;
  bool committed_ = false;
};

}  // namespace calvenmoor
