/*
 * Compares components pairwise with std::mismatch, so an empty base lies within every path.
 */
#include "util/path_within.hpp"

#include <algorithm>

namespace calvenmoor {

bool path_is_within(const std::filesystem::path& base, const std::filesystem::path& path) {
  return std::mismatch(base.begin(), base.end(), path.begin(), path.end()).first == base.end();
}

}  // namespace calvenmoor
