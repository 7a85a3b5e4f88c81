#pragma once
// The folder a fuzz target writes in: made once per process under /dev/shm (syncs cost
// nothing there) or the system's temporary folder, emptied between inputs and removed at exit.
// The program's data folder lies inside it ($XDG_DATA_HOME), so config.json and
// trusted_devices.json are never the user's.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"

namespace calvenmoor::fuzzing {

using testing::read_file;

class ScratchFolder {
 public:
  ScratchFolder() : folder_(parent_folder()) { ::setenv("XDG_DATA_HOME", (path() / "data").c_str(), 1); }

  const std::filesystem::path& path() const { return folder_.path(); }
  // The program's data folder, <scratch>/data/Calvenmoor.
  std::filesystem::path data_folder() const { return path() / "data" / "Calvenmoor"; }

  // Removes everything inside, then makes the data folder again.
  void clear() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path(), ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
    std::filesystem::create_directories(data_folder(), ignored);
  }

  // The entries of the data folder.
  std::vector<std::filesystem::path> data_folder_entries() const {
    std::vector<std::filesystem::path> entries;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(data_folder(), ignored)) entries.push_back(entry.path());
    return entries;
  }

  // Creates the folders on the way and writes `content` into the file (an absolute path).
  void write_file(const std::filesystem::path& file, std::string_view content) const {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }

 private:
  static std::filesystem::path parent_folder() {
    std::error_code error;
    return std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : std::filesystem::temp_directory_path();
  }

  testing::TempDir folder_;
};

// The one scratch folder of the process, made at first use.
inline const ScratchFolder& scratch_folder() {
  static const ScratchFolder folder;
  return folder;
}

// The same, emptied for the next input.
inline const ScratchFolder& cleared_scratch_folder() {
  const auto& folder = scratch_folder();
  folder.clear();
  return folder;
}

}  // namespace calvenmoor::fuzzing
