/*
 * Gives each test its own uniquely named folder under a parent folder, hands out paths inside it,
 * creates files and subfolders there on request, and deletes the whole tree when the object is
 * destroyed; read_file reads any file back whole as raw bytes.
 */
#pragma once
// A temporary folder for one test (mkdtemp), removed with everything in it at the end.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace calvenmoor::testing {

class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / "calvenmoor-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX of pattern in place, so pattern must be a writable
    // buffer; on failure the errno value becomes the thrown error's code.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::filesystem::filesystem_error("mkdtemp", std::error_code(errno, std::system_category()));
    // canonical resolves links and relative parts of the parent, so path() is absolute.
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Two copies would both remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  // Creates the folders on the way and writes `content` into the file.
  std::filesystem::path write_file(std::string_view relative, std::string_view content = "") const {
    auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream truncates any existing file and is flushed and closed at the end of
    // this statement.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  std::filesystem::path make_dir(std::string_view relative) const {
    auto dir = path_ / relative;
    std::filesystem::create_directories(dir);
    return dir;
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace calvenmoor::testing
