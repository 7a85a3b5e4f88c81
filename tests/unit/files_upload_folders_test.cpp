#include <gtest/gtest.h>

#include <filesystem>

#include "files/upload_file.hpp"
#include "support/folder_link_swapper.hpp"
#include "support/temp_dir.hpp"

namespace calvenmoor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

bool is_empty_folder(const fs::path& folder) { return fs::is_empty(folder); }

// The folders an upload names are made one at a time inside the root: through a link that
// stays inside it as before, never through one that leads outside.
TEST(UploadFolders, AreMadeOnlyInsideTheRoot) {
  TempDir tmp;
  const fs::path root = tmp.make_dir("root");
  const fs::path outside = tmp.make_dir("outside");
  tmp.make_dir("root/real");
  fs::create_symlink(root / "real", root / "inner-link");
  fs::create_symlink(outside, root / "out-link");
  struct Case {
    const char* destination;  // below the root
    bool made;
    const char* made_at;      // where the deepest folder then is, below the root
  };
  const std::vector<Case> cases = {
      {"a/b/c", true, "a/b/c"},
      {"a/b/c/", true, "a/b/c"},  // already there
      {"inner-link/new/deeper", true, "real/new/deeper"},
      {"out-link/new", false, ""},
      {"out-link/new/deeper", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    auto made = create_missing_folders(root / c.destination, {root}, false);
    EXPECT_EQ(made.has_value(), c.made);
    if (c.made) {
      EXPECT_TRUE(fs::is_directory(root / c.made_at));
    }
  }
  EXPECT_TRUE(is_empty_folder(outside));
  // A file where a folder should be, and a root that is not shared, are refused too.
  tmp.write_file("root/file", "x");
  EXPECT_FALSE(create_missing_folders(root / "file/new", {root}, false));
  EXPECT_FALSE(create_missing_folders(outside / "new", {root}, false));
  EXPECT_TRUE(is_empty_folder(outside));
}

// A local process keeps swapping the destination's folder for a link to a folder outside
// while uploads make new folders below it: some fail, none is made outside.
TEST(UploadFolders, AFolderSwappedForALinkGetsNothingMadeOutside) {
  TempDir tmp;
  const fs::path root = tmp.make_dir("root");
  const fs::path outside = tmp.make_dir("outside");
  tmp.make_dir("root/updir");
  const testing::FolderLinkSwapper swapper(root / "updir", outside);
  for (int i = 0; i < 2000; ++i) {
    (void)create_missing_folders(root / "updir" / ("new" + std::to_string(i)) / "deep", {root}, false);
    ASSERT_TRUE(is_empty_folder(outside)) << "round " << i;
  }
}

}  // namespace
}  // namespace calvenmoor
