#include "files/checked_open.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "files/command_protocol.hpp"
#include "support/as_other_user.hpp"
#include "support/folder_link_swapper.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace calvenmoor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Kind = CheckedOpenError::Kind;

std::string read_all(int fd) {
  std::string bytes(4096, '\0');
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// A shared root beside a folder outside it and the program's data folder, with links from
// the root to each.
class CheckedOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_DATA_HOME", (tmp_ / "xdg").string());
    tmp_.write_file("xdg/Calvenmoor/config.json", R"({"secret_key_b64":"secret"})");
    tmp_.write_file("outside/secret.txt", "outside");
    tmp_.write_file("root/plain.txt", "plain");
    tmp_.write_file("root/sub/target.txt", "target");
    fs::create_symlink(root_ / "sub/target.txt", root_ / "inner-link.txt");
    fs::create_symlink("sub", root_ / "inner-dir-link");
    fs::create_symlink(tmp_ / "outside/secret.txt", root_ / "out-link.txt");
    fs::create_symlink(tmp_ / "outside", root_ / "out-dir-link");
    fs::create_symlink(tmp_ / "xdg/Calvenmoor/config.json", root_ / "config-link.json");
    fs::create_symlink(root_ / "gone.txt", root_ / "dangling");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  }

  testing::ScopedEnv env_;
  TempDir tmp_;
  fs::path root_ = tmp_ / "root";
  AccessScope scope_{{root_}, false};
};

// What each path leads to decides, not how it is written; a link that stays inside the root
// is followed, no FIFO is opened (the open would wait for a writer).
TEST_F(CheckedOpenTest, DecidesOnWhatThePathLeadsTo) {
  struct Case {
    std::string path;
    OpenedType type;
    std::optional<Kind> failure;  // nothing: opened
    std::string content;
  };
  const auto file = OpenedType::regular_file;
  const auto folder = OpenedType::folder;
  const std::vector<Case> cases = {
      {"plain.txt", file, std::nullopt, "plain"},
      {"inner-link.txt", file, std::nullopt, "target"},
      {"inner-dir-link/target.txt", file, std::nullopt, "target"},
      {"inner-dir-link", folder, std::nullopt, ""},
      {"sub", folder, std::nullopt, ""},
      {"out-link.txt", file, Kind::refused, ""},
      {"out-dir-link/secret.txt", file, Kind::refused, ""},
      {"out-dir-link", folder, Kind::refused, ""},
      {"config-link.json", file, Kind::refused, ""},
      {"../outside/secret.txt", file, Kind::refused, ""},
      {"../xdg/Calvenmoor", folder, Kind::refused, ""},
      {"missing.txt", file, Kind::unreachable, ""},
      {"dangling", file, Kind::unreachable, ""},
      {"plain.txt/", file, Kind::unreachable, ""},
      {"sub", file, Kind::wrong_type, ""},
      {"plain.txt", folder, Kind::wrong_type, ""},
      {"fifo", file, Kind::wrong_type, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_checked(scope_, root_ / c.path, c.type);
    if (!c.failure) {
      ASSERT_TRUE(opened) << static_cast<int>(opened.error().kind);
      if (c.type == file) {
        EXPECT_EQ(read_all(opened->get()), c.content);
      }
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, *c.failure);
  }
  // Sharing the entire PC reaches outside, never the data folder.
  const AccessScope entire_pc{{root_}, true};
  EXPECT_EQ(read_all(open_checked(entire_pc, root_ / "out-link.txt", file).value().get()), "outside");
  EXPECT_EQ(open_checked(entire_pc, root_ / "config-link.json", file).error().kind, Kind::refused);
}

// Passing the rule needs no right to read the file; the open for reading then fails.
TEST_F(CheckedOpenTest, AFileThatCannotBeReadIsAnOpenFailure) {
  fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(root_ / "plain.txt", fs::perms::none);
  const testing::AsOtherUser nobody;  // without the root's rights, when the suite runs as root
  auto opened = open_checked(scope_, root_ / "plain.txt", OpenedType::regular_file);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, Kind::open_failed);
  EXPECT_EQ(opened.error().error, EACCES);
}

// A local process keeps swapping a folder inside the root for a link to a folder outside,
// while downloads of a file in it and listings of it are opened: each one that is opened
// reads the inside folder, never the outside one.
TEST_F(CheckedOpenTest, AFolderSwappedForALinkOutsideIsNeverReadThrough) {
  tmp_.write_file("root/racedir/hostname", "inside");
  tmp_.write_file("root/racedir/inside-only", "i");
  tmp_.write_file("outside/hostname", "OUTSIDE");
  tmp_.write_file("outside/outside-only", "o");
  const testing::FolderLinkSwapper swapper(root_ / "racedir", tmp_ / "outside");
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    if (auto opened = open_checked(scope_, root_ / "racedir/hostname", OpenedType::regular_file)) {
      ASSERT_EQ(read_all(opened->get()), "inside") << "round " << i;
    }
    const Json reply = read_dir_reply(read_dir_target(scope_, "racedir"), {root_.string()}, false);
    if (reply.at("status") != "SUCCESS") continue;
    for (const auto& entry : reply.at("files")) {
      ASSERT_NE(entry.at("name"), "outside-only") << "round " << i << ": " << reply.dump();
    }
  }
}

}  // namespace
}  // namespace calvenmoor
