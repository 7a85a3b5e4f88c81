#pragma once
// The shared root of the targets that upload and download: a folder in the scratch folder
// holding docs/notes.txt. Inputs name it "@root", since its real path differs between runs;
// in an upload frame, only its header is rewritten.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "files/chunk_frame.hpp"
#include "files/upload_temporaries.hpp"
#include "scratch_folder.hpp"

namespace calvenmoor::fuzzing {

// Makes the root afresh (the caller has emptied the scratch folder); its path.
inline std::filesystem::path make_shared_root() {
  const std::filesystem::path root = scratch_folder().path() / "shared";
  scratch_folder().write_file(root / "docs" / "notes.txt", "kept as it was\n");
  return root;
}

// `bytes` with each "@root" replaced by `root`.
inline std::string with_root(std::string_view bytes, const std::string& root) {
  std::string out(bytes);
  constexpr std::string_view kPlaceholder = "@root";
  for (std::size_t at = out.find(kPlaceholder); at != std::string::npos; at = out.find(kPlaceholder, at + root.size())) {
    out.replace(at, kPlaceholder.size(), root);
  }
  return out;
}

// An upload frame with each "@root" of its header replaced, its length prefix made to fit;
// bytes that are not a frame as they are.
inline std::string frame_with_root(std::string_view bytes, const std::string& root) {
  auto parts = split_chunk_frame(bytes);
  if (!parts) return std::string(bytes);
  return build_chunk_frame(with_root(parts->header, root), parts->payload);
}

// Whether an upload's temporary file is left anywhere in the root.
inline bool holds_upload_temporary(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (is_upload_temporary_name(entry.path().filename().native())) return true;
  }
  return false;
}

}  // namespace calvenmoor::fuzzing
