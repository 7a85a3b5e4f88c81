#pragma once
// The output of one upload. Its bytes go into a temporary file of its own beside the target,
// a hidden name with a random part (".calvenmoor-<16 hex digits>.part") that no user file has
// and that the sync watcher ignores; only the completed, synced file is renamed over the
// target, so an interrupted upload leaves an existing file intact. The temporary file is
// created exclusively and is the only name an upload ever removes, and only while it is still
// the file the upload created. Nothing is opened through a symbolic link: the folder is held
// open and both names are reached from it, and a link or folder at the target name is
// refused. All calls block: `write` is one bounded write into the page cache, the others may
// take long and belong on the blocking pool.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "files/upload_temporaries.hpp"
#include "platform/file_handle.hpp"

namespace calvenmoor {

// Creates the folders of `destination` (absolute, without "." or "..") that are missing, one
// at a time from a descriptor: the deepest folder that exists is opened (links in its path
// followed) and must really lie in what `roots` and `share_entire_pc` share; each missing
// folder is then made inside the one before it (mkdirat) and opened without following a link,
// so a folder swapped for a link meanwhile makes nothing outside. Error: the system's text.
std::expected<void, std::string> create_missing_folders(const std::filesystem::path& destination,
                                                        const std::vector<std::filesystem::path>& roots,
                                                        bool share_entire_pc);

class UploadFile {
 public:
  // Opens the destination folder (links in its path followed). Error: the system's text.
  static std::expected<UploadFile, std::string> open_folder(const std::filesystem::path& folder);
  // Where the opened folder really is, for the caller's check against the shared roots.
  std::expected<std::filesystem::path, std::string> folder_location() const;
  // Creates the temporary file for the target `name`, refusing a name longer than the folder's
  // file system allows. Error: the system's text.
  std::expected<void, std::string> create(std::string_view name);

  // Appends all of `bytes`. Error: the system's text.
  std::expected<void, std::string> write(std::string_view bytes);
  // Syncs the data and metadata, then renames the temporary file over the target (refused if
  // something else has meanwhile taken the temporary name). Error: the system's text.
  std::expected<void, std::string> commit();
  // Closes the file and removes the temporary file, unless it was committed.
  void discard();

  UploadFile(UploadFile&& other) noexcept = default;
  UploadFile& operator=(UploadFile&& other) noexcept;
  // An upload that never completed removes its own temporary file.
  ~UploadFile();

 private:
  UploadFile() = default;
  bool temporary_is_ours() const;
  // Why the temporary name no longer holds the upload's file: its folder or it was deleted,
  // or something else took the name.
  std::string why_temporary_is_gone() const;

  FileHandle folder_;
  FileHandle file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string name_;
  std::string temporary_name_;
  bool committed_ = false;
  ListedUploadTemporary listed_;
};

}  // namespace calvenmoor
