#pragma once
// Upload temporaries never outlive the program. Each one is listed from just before its
// creation until its upload is committed or discarded: in memory, and in a list file in the
// data folder, so that start-up finds what a crash or a kill left without walking the shared
// folders. The program removes the listed files when it ends, and at the next start the ones
// an earlier run could not.
#include <filesystem>
#include <string>
#include <string_view>

namespace calvenmoor {

// Start-up, once: removes the temporary files that an earlier run listed in `list_file`, then
// keeps the list there. Until it is called the list is kept in memory only.
void keep_upload_temporaries_list(const std::filesystem::path& list_file);

// The program is ending: removes the temporary files of every unfinished upload.
void remove_unfinished_upload_temporaries();

// Whether `name` is a name the upload receiver gives its temporary files.
bool is_upload_temporary_name(std::string_view name);

// One listed temporary file, listed for as long as this entry lives.
class ListedUploadTemporary {
 public:
  ListedUploadTemporary() = default;
  // Lists `<folder>/<name>`, the folder given as an open descriptor.
  ListedUploadTemporary(int folder, std::string_view name);
  ListedUploadTemporary(ListedUploadTemporary&& other) noexcept;
  ListedUploadTemporary& operator=(ListedUploadTemporary&& other) noexcept;
  ~ListedUploadTemporary();

 private:
  std::string path_;
};

}  // namespace calvenmoor
