#pragma once
// The folder a fuzz target writes in: made once per process under /dev/shm (syncs cost
// nothing there) or the system's temporary folder, emptied between inputs and removed at exit.
// The program's data folder lies inside it ($XDG_DATA_HOME), so config.json and
// trusted_devices.json are never the user's.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace calvenmoor::fuzzing {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::error_code error;
    const std::filesystem::path parent =
        std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (parent / "calvenmoor-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ::abort();
    path_ = pattern;
    ::setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The program's data folder, <scratch>/data/Calvenmoor.
  std::filesystem::path data_folder() const { return path_ / "data" / "Calvenmoor"; }

  // Removes everything inside, then makes the data folder again.
  void clear() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) {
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

  // Creates the folders on the way and writes `content` into the file.
  void write_file(const std::filesystem::path& file, std::string_view content) const {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The one scratch folder of the process, made at first use.
inline const ScratchFolder& scratch_folder() {
  static const ScratchFolder folder;
  return folder;
}

}  // namespace calvenmoor::fuzzing
