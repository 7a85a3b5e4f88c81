#include "files/access.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace calvenmoor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// data/ (the root) with x/y.txt, a link "out" to a folder outside and a link "in" to x;
// database/ and other/ beside it.
class AccessRule : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write_file("data/x/y.txt", "y");
    tmp.write_file("database/y.txt", "y");
    tmp.write_file("other/z.txt", "z");
    fs::create_directory_symlink(tmp / "other", tmp / "data/out");
    fs::create_directory_symlink("x", tmp / "data/in");
  }
  TempDir tmp;
};

TEST_F(AccessRule, SharedRootsDecideByCanonicalComponents) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"data", true},
      {"data/", true},
      {"data/x/y.txt", true},
      {"data//x/./y.txt", true},
      {"data/in/y.txt", true},        // a link that stays inside the root
      {"database/y.txt", false},      // /data does not cover /database
      {"data/../other/z.txt", false}, // ".." leads outside
      {"data/out/z.txt", false},      // a link inside the root pointing outside
      {"data/out", false},
      {"data/missing.txt", false},    // inside the root but missing
      {"other", false},
      {"", false},
      {std::string("data/x\0/../../other", 19), false},
  };
  const std::vector<fs::path> roots = {tmp / "missing-root", tmp / "data"};
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_allowed(roots, false, tmp.path() / c.path), c.allowed) << c.path;
  }
}

TEST_F(AccessRule, UnresolvableRootsAreSkippedAndNoRootRefusesAll) {
  EXPECT_FALSE(path_is_allowed({tmp / "gone"}, false, tmp / "data/x"));
  EXPECT_FALSE(path_is_allowed({}, false, tmp / "data/x"));
  // A relative root is resolved against the working directory like any path.
  EXPECT_TRUE(path_is_allowed({"."}, false, fs::current_path()));
}

TEST_F(AccessRule, ShareEntirePcAllowsEveryExistingPath) {
  EXPECT_TRUE(path_is_allowed({}, true, tmp / "other/z.txt"));
  EXPECT_TRUE(path_is_allowed({tmp / "data"}, true, tmp / "database"));
  EXPECT_TRUE(path_is_allowed({}, true, "."));
  EXPECT_FALSE(path_is_allowed({tmp / "data"}, true, tmp / "data/missing"));
}

// A shared home folder that holds the program's data folder (reached through a link in
// XDG_DATA_HOME, so its canonical form differs from the configured path).
TEST_F(AccessRule, ProgramDataFolderLiesOutsideEveryRoot) {
  const fs::path share = tmp / "home/.local/share";
  tmp.write_file("home/.local/share/Calvenmoor/config.json", "{}");
  tmp.write_file("home/.local/share/Calvenmoor/webview/storage", "s");
  tmp.write_file("home/.local/share/CalvenmoorX/notes.txt", "n");
  tmp.write_file("home/docs/a.txt", "a");
  fs::create_directory_symlink(share, tmp / "xdg-link");
  fs::create_directory_symlink(share / "Calvenmoor", tmp / "home/docs/data-link");
  fs::create_symlink(share / "Calvenmoor/config.json", tmp / "home/docs/key.json");
  testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", (tmp / "xdg-link").string());

  struct Case {
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"home", true},                                      // the root that holds it stays shared
      {"home/docs/a.txt", true},
      {"home/.local/share", true},
      {"home/.local/share/CalvenmoorX/notes.txt", true},   // a sibling with a longer name
      {"home/.local/share/Calvenmoor/../CalvenmoorX", true},
      {"home/.local/share/Calvenmoor", false},             // the data folder itself
      {"home/.local/share/Calvenmoor/", false},
      {"home/.local/share/Calvenmoor/config.json", false},
      {"home/.local/share/Calvenmoor/webview/storage", false},
      {"xdg-link/Calvenmoor/config.json", false},
      {"home/docs/data-link", false},                      // links into it
      {"home/docs/data-link/config.json", false},
      {"home/docs/key.json", false},
  };
  for (bool entire_pc : {false, true}) {
    for (const auto& c : cases) {
      EXPECT_EQ(path_is_allowed({tmp / "home"}, entire_pc, tmp.path() / c.path), c.allowed)
          << c.path << (entire_pc ? " (entire PC)" : "");
    }
  }
  // Shared on its own, it is still outside.
  EXPECT_FALSE(path_is_allowed({share / "Calvenmoor"}, false, share / "Calvenmoor/config.json"));
}

std::vector<std::string> names_of(const std::vector<FileEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  std::ranges::sort(names);
  return names;
}

TEST(ListDirectory, SkipsEntriesWhosePathHoldsASkipWordInAnyCase) {
  TempDir tmp;
  for (const char* name : {".github", ".gitignore", "targets.txt", "Node_Modules", "my.GIT.txt", "TARGET", "git",
                           "node-modules", "keep.txt", ".calvenignore"}) {
    tmp.write_file(std::string("list/") + name, "x");
  }
  auto listed = list_directory((tmp / "list").string());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{".calvenignore", "git", "keep.txt", "node-modules"}));

  // The whole path counts: every entry of a folder named Target is skipped.
  tmp.write_file("Projects/Target/src/main.c", "x");
  auto inside = list_directory((tmp / "Projects/Target/src").string());
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_TRUE(inside->empty());
}

TEST(ListDirectory, EntriesCarryLinkTypeSizeAndJoinedPath) {
  TempDir tmp;
  tmp.write_file("dir/file.bin", std::string(1234, 'a'));
  tmp.make_dir("dir/sub");
  fs::create_directory_symlink(tmp / "dir/sub", tmp / "dir/link-to-sub");
  fs::create_symlink(tmp / "nowhere", tmp / "dir/dangling");
  tmp.write_file("dir/bad\xff" "name", "");

  auto listed = list_directory((tmp / "dir/").string());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 5u);
  auto find = [&](std::string_view name) {
    auto it = std::ranges::find(*listed, name, &FileEntry::name);
    EXPECT_NE(it, listed->end()) << name;
    return *it;
  };
  const std::string dir = (tmp / "dir").string();
  EXPECT_EQ(find("file.bin"), (FileEntry{"file.bin", dir + "/file.bin", false, 1234}));
  EXPECT_TRUE(find("sub").is_dir);
  EXPECT_FALSE(find("link-to-sub").is_dir);  // a link to a folder is not a folder
  EXPECT_FALSE(find("dangling").is_dir);
  EXPECT_EQ(find("bad\xEF\xBF\xBDname").path, dir + "/bad\xEF\xBF\xBDname");
  EXPECT_EQ(to_compact_text(find("file.bin").to_json()),
            R"({"is_dir":false,"name":"file.bin","path":")" + dir + R"(/file.bin","size":1234})");
}

TEST(ListDirectory, EmptyFolderAndErrors) {
  TempDir tmp;
  tmp.make_dir("empty");
  tmp.write_file("file.txt", "x");
  auto empty = list_directory((tmp / "empty").string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const std::string file = (tmp / "file.txt").string();
  const std::string missing = (tmp / "missing").string();
  EXPECT_EQ(list_directory(file).error(), "Path is not a directory: " + file);
  EXPECT_EQ(list_directory(missing).error(), "Path does not exist: " + missing);
  // A link to a folder is listed through the link.
  fs::create_directory_symlink(tmp / "empty", tmp / "link");
  EXPECT_TRUE(list_directory((tmp / "link").string()));
}

}  // namespace
}  // namespace calvenmoor
