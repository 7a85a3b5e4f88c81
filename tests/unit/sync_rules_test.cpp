/*
 * Tests the sync path rules. is_ignored_name judges only the last component of a path.
 * relative_sync_path maps a file to its path under the first listed root that contains it,
 * comparing path components rather than text.
 */
#include <gtest/gtest.h>

#include "sync/sync_rules.hpp"

namespace calvenmoor {
namespace {

TEST(SyncIgnoreRule, Names) {
  struct Case {
    const char* path;
    bool ignored;
  };
  // Only the exact name .calvenignore is kept, and the .part suffix must be lowercase and final.
  const Case cases[] = {
      {"/share/.gitignore", true},
      {"/share/.calvenignore", false},
      {"/share/.calvenignore2", true},
      {"/share/report.calvenconflict-2.docx", true},
      {"/share/movie.mp4.part", true},
      {"/share/.calvenmoor-0123456789abcdef.part", true},  // an upload's temporary file
      {"/share/MOVIE.PART", false},
      {"/share/movie.part.mp4", false},
      {"/share/.git/config", false},  // only the last component counts
      {"/share/notes.txt", false},
      {"/share/a.part/", true},        // a trailing separator does not hide the name
      {"/", false},                    // no last component
  };
  for (const auto& c : cases) EXPECT_EQ(is_ignored_name(c.path), c.ignored) << c.path;
}

TEST(SyncRelativePath, FirstContainingRootWins) {
  // The order of the roots decides the result when roots nest, not the depth of the root.
  std::vector<std::filesystem::path> outer_first{"/data/A", "/data/A/B"};
  std::vector<std::filesystem::path> inner_first{"/data/A/B", "/data/A"};
  EXPECT_EQ(relative_sync_path("/data/A/B/f.txt", outer_first), "B/f.txt");
  EXPECT_EQ(relative_sync_path("/data/A/B/f.txt", inner_first), "f.txt");
}

TEST(SyncRelativePath, ComponentsNotText) {
  std::vector<std::filesystem::path> roots{"/data/docs/"};
  // A doubled separator in the file path and a trailing one on the root do not stop the match. The
  // root itself maps to an empty path.
  EXPECT_EQ(relative_sync_path("/data//docs/sub/a.txt", roots), "sub/a.txt");
  EXPECT_EQ(relative_sync_path("/data/docs", roots), "");
  EXPECT_EQ(relative_sync_path("/data/docs2/a.txt", roots), std::nullopt);  // not below by text prefix
  EXPECT_EQ(relative_sync_path("/data/a.txt", roots), std::nullopt);
  EXPECT_EQ(relative_sync_path("/data/docs/../x", roots), "../x");          // ".." is not resolved
  EXPECT_EQ(relative_sync_path("/a.txt", {"/"}), "a.txt");
  EXPECT_EQ(relative_sync_path("/data/docs/back\\slash.txt", roots), "back\\slash.txt");
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(relative_sync_path("/data/docs/bad\xff.txt", roots), "bad\xEF\xBF\xBD.txt");
  EXPECT_EQ(relative_sync_path("/data/docs/x", {}), std::nullopt);
}

}  // namespace
}  // namespace calvenmoor
