/*
 * Tests a recursive folder watcher by recording every path its handler receives as a (kind, path)
 * pair and checking which kinds arrive after creating, writing, moving, reading and removing
 * files. Notices come in on another thread, so each step writes a marker file and polls until the
 * marker's own notice shows up; anything done before it has then been delivered. Two more tests
 * check that a root that does not exist is refused, and that the watcher still closes while its
 * handler is blocked.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/folder_watcher.hpp"
#include "support/temp_dir.hpp"

namespace calvenmoor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = WatchEvent::Kind;
using Notice = std::pair<Kind, fs::path>;

class FolderWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = temp_.path();
    root_ = temp_.make_dir("root");
    // Error notices are dropped, and each path of a notice becomes its own pair. The handler runs
    // off the test thread, so it appends under the same mutex that notices() reads under.
    auto watcher = FolderWatcher::create([this](std::expected<WatchEvent, std::string> notice, std::stop_token) {
      if (!notice) return;
      std::lock_guard lock(mutex_);
      for (auto& path : notice->paths) notices_.emplace_back(notice->kind, path);
    });
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    watcher_ = std::move(*watcher);
    ASSERT_TRUE(watcher_->watch_recursive(root_).has_value());
  }

  // Closes the watcher before the fixture's members, including the temporary folder it watches,
  // are destroyed.
  void TearDown() override { watcher_.reset(); }

  // Returns a copy taken under the lock, so callers can scan it while the handler keeps appending.
  std::vector<Notice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  // Writes a marker file and waits for its notice, so everything done before has been read.
  std::vector<Notice> notices_up_to(const std::string& marker) {
    std::ofstream(root_ / marker) << "m";
    // Polls every 10 ms for up to 60 seconds. After that the test fails but still returns what has
    // arrived, so the checks that follow report what is missing.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto seen = notices();
      for (const auto& [kind, path] : seen) {
        if (path == root_ / marker) return seen;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no notice for " << marker;
    return notices();
  }

  // Needs both the kind and the full path to match exactly; a notice for the same path with
  // another kind does not count.
  static bool has(const std::vector<Notice>& seen, Kind kind, const fs::path& path) {
    for (const auto& notice : seen) {
      if (notice == Notice{kind, path}) return true;
    }
    return false;
  }

  testing::TempDir temp_;
  fs::path base_;
  fs::path root_;
  std::mutex mutex_;
  // Kept in arrival order, which lets a test take only the notices after a known count.
  std::vector<Notice> notices_;
  std::unique_ptr<FolderWatcher> watcher_;
};

// Each step is closed by a marker: waiting notices for one path collapse into the last, so
// steps on the same path must not run together.
TEST_F(FolderWatcherTest, ReportsKindsWithFullPaths) {
  // The file is made outside the watched root, so writing it raises no notice; moving it in later
  // can then be checked as a creation.
  fs::create_directories(base_ / "outside");
  std::ofstream(base_ / "outside" / "c.txt") << "c";

  fs::create_directory(root_ / "d");
  auto seen = notices_up_to("marker1");
  EXPECT_TRUE(has(seen, Kind::created, root_ / "d"));

  std::ofstream(root_ / "a.txt") << "a";
  seen = notices_up_to("marker2");
  EXPECT_TRUE(has(seen, Kind::modified, root_ / "a.txt"));  // written and closed

  fs::rename(root_ / "a.txt", root_ / "d" / "b.txt");
  // Counts what was seen up to marker2, so the slice below holds only the rename's notices and the
  // marker's. For example, with 5 notices seen so far, the slice starts at index 5.
  auto before = seen.size();
  seen = notices_up_to("marker3");
  std::vector<Notice> rename(seen.begin() + std::ptrdiff_t(before), seen.end());
  EXPECT_TRUE(has(rename, Kind::modified, root_ / "a.txt"));        // both names of a move inside
  EXPECT_TRUE(has(rename, Kind::modified, root_ / "d" / "b.txt"));  // the watch are modified
  EXPECT_FALSE(has(rename, Kind::created, root_ / "d" / "b.txt"));

  // A move from outside the root arrives as created, whereas a move within the root arrives as
  // modified.
  fs::rename(base_ / "outside" / "c.txt", root_ / "c.txt");
  seen = notices_up_to("marker4");
  EXPECT_TRUE(has(seen, Kind::created, root_ / "c.txt"));  // moved in from outside

  fs::remove(root_ / "d" / "b.txt");
  seen = notices_up_to("marker5");
  EXPECT_TRUE(has(seen, Kind::other, root_ / "d" / "b.txt"));  // removed
}

TEST_F(FolderWatcherTest, ReadingRaisesNothing) {
  std::ofstream(root_ / "read.txt") << "content";
  // The write and marker1 are counted here, so the loop below only looks at notices raised after
  // the read.
  auto before = notices_up_to("marker1").size();
  std::string content;
  std::ifstream(root_ / "read.txt") >> content;
  EXPECT_EQ(content, "content");
  auto seen = notices_up_to("marker2");
  for (std::size_t i = before; i < seen.size(); ++i) EXPECT_NE(seen[i].second, root_ / "read.txt");
}

// (Created, or modified when its later notices collapsed into the first before delivery.)
TEST_F(FolderWatcherTest, FilesOfANewFolderAreReportedEvenWhenWrittenBeforeItsWatch) {
  // Both folders and the file appear at once, possibly before the watcher has added watches for n1
  // and n2. The file must be reported all the same.
  fs::create_directories(root_ / "n1" / "n2");
  std::ofstream(root_ / "n1" / "n2" / "early.txt") << "e";
  auto seen = notices_up_to("marker1");
  EXPECT_TRUE(has(seen, Kind::created, root_ / "n1" / "n2" / "early.txt") ||
              has(seen, Kind::modified, root_ / "n1" / "n2" / "early.txt"));
}

TEST(FolderWatcher, RootThatCannotBeWatchedIsAnError) {
  auto watcher = FolderWatcher::create([](std::expected<WatchEvent, std::string>, std::stop_token) {});
  ASSERT_TRUE(watcher.has_value());
  EXPECT_FALSE((*watcher)->watch_recursive("/nonexistent/folder/for/sure").has_value());
}

// A handler that blocks until told to stop does not keep the watcher from closing.
TEST(FolderWatcher, ClosesWhileTheHandlerBlocks) {
  testing::TempDir temp;
  std::atomic<bool> entered{false};
  {
    // The handler spins until stop is requested. The test only gets past the closing brace if
    // destroying the watcher requests that stop.
    auto watcher = FolderWatcher::create([&](std::expected<WatchEvent, std::string>, std::stop_token stop) {
      entered = true;
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(watcher.has_value());
    ASSERT_TRUE((*watcher)->watch_recursive(temp.path()).has_value());
    // Writing a file raises a notice, so the handler is entered and starts blocking.
    temp.write_file("x", "x");
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(entered);
  }
}

}  // namespace
}  // namespace calvenmoor
