#include "files/stream_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/command_protocol.hpp"
#include "support/eventually.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace calvenmoor {
namespace {

namespace fs = std::filesystem;

timespec modified_at(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mtim;
}

timespec changed_at(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ctim;
}

// The chunk reading both channels' streams use: only what the opened size announced, and
// nothing from a file that changed since it was opened.
class StreamFileTest : public ::testing::Test {
 protected:
  fs::path file_of(std::size_t size, char fill = 'x') {
    std::ofstream(path_, std::ios::binary) << std::string(size, fill);
    return path_;
  }
  StreamFile open() {
    return std::move(testing::run_task(open_stream_file(AccessScope{{dir_.path()}, false}, path_)).value());
  }
  std::expected<std::size_t, ChunkReadError> read(const StreamFile& file, std::uint64_t offset) {
    return testing::run_task(read_stream_chunk(file, offset, buffer_.data(), buffer_.size()));
  }

  testing::TempDir dir_;
  fs::path path_ = dir_ / "f.bin";
  std::string buffer_ = std::string(STREAM_CHUNK_SIZE, '\0');
};

TEST_F(StreamFileTest, ChunksEndAtTheOpenedSize) {
  file_of(STREAM_CHUNK_SIZE + 10);
  const StreamFile file = open();
  EXPECT_EQ(read(file, 0).value(), STREAM_CHUNK_SIZE);
  EXPECT_EQ(read(file, STREAM_CHUNK_SIZE).value(), 10u);
  EXPECT_EQ(read(file, 2 * STREAM_CHUNK_SIZE).value(), 0u);
  EXPECT_EQ(read(file, 5 * STREAM_CHUNK_SIZE).value(), 0u);  // a resume past the end
}

TEST_F(StreamFileTest, AFileThatChangesAfterItWasOpenedStopsTheReading) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"grows", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }},
      {"truncated at a chunk boundary", [](const fs::path& p) { fs::resize_file(p, STREAM_CHUNK_SIZE); }},
      {"truncated inside a chunk", [](const fs::path& p) { fs::resize_file(p, STREAM_CHUNK_SIZE + 100); }},
      // In place, same size: the modification time tells (it is coarse, so the test rewrites
      // until the clock has moved on).
      {"rewritten in place", [](const fs::path& p) {
         const timespec before = modified_at(p);
         EXPECT_TRUE(testing::eventually([&] {
           std::fstream(p, std::ios::binary | std::ios::in | std::ios::out) << "NEW";
           const timespec now = modified_at(p);
           return now.tv_sec != before.tv_sec || now.tv_nsec != before.tv_nsec;
         }));
       }},
      // In place, same size, the modification time put back (touch -r, tools that keep times):
      // the change time, which nobody can set, still moves (it is coarse too).
      {"rewritten with its modification time restored", [](const fs::path& p) {
         const timespec changed_before = changed_at(p);
         EXPECT_TRUE(testing::eventually([&] {
           const timespec modified = modified_at(p);
           std::fstream(p, std::ios::binary | std::ios::in | std::ios::out) << "NEW";
           const timespec times[2] = {{0, UTIME_OMIT}, modified};
           EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
           const timespec now = changed_at(p);
           return now.tv_sec != changed_before.tv_sec || now.tv_nsec != changed_before.tv_nsec;
         }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_of(3 * STREAM_CHUNK_SIZE);
    const StreamFile file = open();
    ASSERT_EQ(read(file, 0).value(), STREAM_CHUNK_SIZE);
    c.change(path_);
    for (std::uint64_t index : {0, 1, 2, 3}) {
      auto got = read(file, index * STREAM_CHUNK_SIZE);
      ASSERT_FALSE(got) << index;
      EXPECT_EQ(got.error().kind, ChunkReadError::Kind::changed) << index;
    }
  }
}

}  // namespace
}  // namespace calvenmoor
