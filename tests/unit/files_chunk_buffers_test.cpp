#include "files/chunk_buffers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "files/command_protocol.hpp"

namespace calvenmoor {
namespace {

using namespace std::chrono_literals;

TEST(StreamChunkRange, ReadsNoChunkPastTheFileAndSizesTheBuffer) {
  struct Case {
    std::uint64_t size;
    std::uint64_t first_index;
    std::uint64_t start_offset;
    std::uint64_t end_index;
    std::size_t chunk_bytes;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 1, 0},                         // an empty file still sends chunk 0
      {16'384, 0, 0, 1, 16'384},               // a small file: one chunk, a buffer of its size
      {524'288, 0, 0, 1, 524'288},             // exactly one chunk: nothing read after it
      {524'289, 0, 0, 2, 524'288},
      {1'048'576, 0, 0, 2, 524'288},
      {1'500'000, 2, 1'048'576, 3, 451'424},   // resumed at a chunk's start
      {1'200'000, 1, 600'000, 3, 524'288},     // resumed inside a chunk: two reads left
      {1'200'000, 1, 1'000'000, 2, 200'000},
      {100, 0, 100, 1, 0},                     // resumed at the end
      {100, 3, 2'000'000, 4, 0},               // resumed past the end: one empty read
  };
  for (const auto& c : cases) {
    const StreamPlan plan{"f", total_chunks(c.size), "id", c.first_index, c.start_offset};
    const ChunkRange range = stream_chunk_range(plan, c.size);
    EXPECT_EQ(range.end_index, c.end_index) << c.size << " from " << c.start_offset;
    EXPECT_EQ(range.chunk_bytes, c.chunk_bytes) << c.size << " from " << c.start_offset;
  }
}

class ChunkBufferPoolTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kPooled = 4096;
  static constexpr std::size_t kKept = 2;
  boost::asio::io_context io;
  // The idle release runs as soon as the context runs, so the tests decide when it does.
  std::shared_ptr<ChunkBufferPool> pool = ChunkBufferPool::create(kPooled, kKept, 0ms);

  ChunkBuffer take(std::size_t size = kPooled) { return pool->take(size, io.get_executor()); }
  void run_pending() {
    io.restart();
    io.run();
  }
};

TEST_F(ChunkBufferPoolTest, ANextStreamReusesTheBuffersOfTheLastOne) {
  const char* first = nullptr;
  {
    ChunkBuffer buffer = take();
    first = buffer.data();
    EXPECT_EQ(buffer.size(), kPooled);
  }
  EXPECT_EQ(pool->spare_count(), 1u);
  const ChunkBuffer again = take();
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(pool->spare_count(), 0u);
}

TEST_F(ChunkBufferPoolTest, KeepsABoundedNumberAndNoneOfOtherSizes) {
  {
    std::vector<ChunkBuffer> many;
    for (std::size_t i = 0; i < kKept + 3; ++i) many.push_back(take());
    many.push_back(take(100));  // a small file's buffer comes from the heap and goes back there
    EXPECT_EQ(many.back().size(), 100u);
    EXPECT_EQ(pool->in_use_count(), kKept + 3);
  }
  EXPECT_EQ(pool->spare_count(), kKept);
  EXPECT_EQ(pool->in_use_count(), 0u);
}

TEST_F(ChunkBufferPoolTest, GivesEverythingBackOnceNoBufferIsInUse) {
  {
    ChunkBuffer a = take();
    ChunkBuffer b = take();
    ChunkBuffer moved = std::move(a);  // handed on, not back
    EXPECT_EQ(pool->in_use_count(), 2u);
  }
  // Both back and idle; a stream takes one before the release runs: the spare one stays.
  ChunkBuffer held = take();
  run_pending();
  EXPECT_EQ(pool->spare_count(), 1u);
  // The last one in use comes back (a stream that ended, a phone that vanished): all go.
  held = ChunkBuffer{};
  EXPECT_EQ(pool->spare_count(), 2u);
  run_pending();
  EXPECT_EQ(pool->spare_count(), 0u);
  EXPECT_EQ(pool->in_use_count(), 0u);
}

TEST_F(ChunkBufferPoolTest, BuffersOutliveThePool) {
  ChunkBuffer buffer = take();
  pool.reset();
  buffer.data()[0] = 'x';
  buffer = ChunkBuffer{};  // hands back to the pool it kept alive
  run_pending();
}

}  // namespace
}  // namespace calvenmoor
