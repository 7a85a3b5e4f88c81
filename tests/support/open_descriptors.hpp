#pragma once
// Test helper: how many file descriptors this process has open, from /proc/self/fd.
#include <cstddef>
#include <filesystem>
#include <iterator>

namespace calvenmoor::testing {

inline std::size_t open_descriptor_count() {
  // The iterator's own descriptor of the folder is counted too; it is the same in every call.
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator{}));
}

}  // namespace calvenmoor::testing
