#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace calvenmoor {
namespace {

using testing::TempDir;

// A file is read whole up to the limit and refused one byte past it, whatever its size is
// against the reader's first buffer.
TEST(ReadRegularFile, ReadsUpToTheLimitAndRefusesOneBytePast) {
  constexpr std::size_t kLimit = 10000;
  struct Case {
    std::size_t size;
    bool fits;
  };
  const Case cases[] = {{0, true},    {1, true},    {4095, true},   {4096, true},  {4097, true},
                        {8193, true}, {9999, true}, {kLimit, true}, {kLimit + 1, false}, {3 * kLimit, false}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text;
    for (std::size_t i = 0; i < c.size; ++i) text.push_back(static_cast<char>('a' + i % 26));
    const auto path = dir / "file";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    auto read = read_regular_file(path, kLimit);
    if (c.fits) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(*read, text);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, FileReadError::Kind::unusable);
      EXPECT_EQ(read.error().text, "larger than 10000 bytes");
    }
  }
}

// /proc's files report a size of 0 and hold more: what fstat says is no bound on what comes,
// as for a file that grows between fstat and read.
TEST(ReadRegularFile, AFileLongerThanItsReportedSizeIsReadWholeOrRefusedPastTheLimit) {
  auto status = read_regular_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_THAT(*status, ::testing::StartsWith("Name:"));
  EXPECT_THAT(*status, ::testing::HasSubstr("\nVmRSS:"));
  EXPECT_THAT(*status, ::testing::EndsWith("\n"));

  auto limited = read_regular_file("/proc/self/status", 64);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().text, "larger than 64 bytes");
}

}  // namespace
}  // namespace calvenmoor
