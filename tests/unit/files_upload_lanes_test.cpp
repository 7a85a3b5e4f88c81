#include "files/upload_lanes.hpp"

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "files/chunk_frame.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace calvenmoor {
namespace {

using testing::read_file;
using testing::TempDir;

// Lanes on an io_context run by several threads, as the runtime runs them; `run` starts a
// connection's loop there and waits for its end.
class UploadLanesTest : public ::testing::Test {
 protected:
  UploadLanesTest() {
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~UploadLanesTest() override {
    work.reset();
    for (auto& thread : threads) thread.join();
  }

  void run(std::function<boost::asio::awaitable<void>(UploadLanes&)> loop) {
    UploadLanes lanes(io.get_executor(), registry, owner, [this](const std::string& failure) {
      std::lock_guard lock(mutex);
      reports.push_back(failure);
    });
    auto done = boost::asio::co_spawn(io, loop(lanes), boost::asio::use_future);
    done.get();
  }

  std::string frame(const std::string& id, std::uint64_t index, std::uint64_t total, std::uint64_t size,
                    std::string_view payload) const {
    const Json header{{"transferId", id},       {"fileName", id + ".bin"},   {"fileSize", size},
                      {"chunkIndex", index},    {"totalChunks", total},      {"destinationFolder", root.string()}};
    return build_chunk_frame(header.dump(), payload);
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  TempDir tmp;
  std::filesystem::path root = tmp.make_dir("root");
  std::vector<std::string> roots{root.string()};
  std::shared_ptr<TransferRegistry> registry = new_transfer_registry();
  UploadOwner owner = new_upload_owner();
  std::mutex mutex;
  std::vector<std::string> reports;
};

// Interleaved frames of several uploads, small and chunk-sized, more than a lane's backlog each:
// once the loop has waited for the lanes, every file is whole, its chunks in the order sent.
TEST_F(UploadLanesTest, InterleavedUploadsLandWholeOnceTheLanesSettle) {
  struct Upload {
    std::string id;
    std::size_t chunk_bytes;
    std::uint64_t chunks;
    std::string expected;
  };
  std::vector<Upload> uploads = {{"small", 100, 9, {}}, {"pooled", 300 * 1024, 7, {}}, {"one", 10, 1, {}}};
  std::vector<std::string> frames;
  for (std::uint64_t index = 0; index < 9; ++index) {
    for (auto& upload : uploads) {
      if (index >= upload.chunks) continue;
      const std::string payload(upload.chunk_bytes, static_cast<char>('a' + index));
      upload.expected += payload;
      frames.push_back(frame(upload.id, index, upload.chunks, upload.chunk_bytes * upload.chunks, payload));
    }
  }
  run([&](UploadLanes& lanes) -> boost::asio::awaitable<void> {
    for (const auto& message : frames) co_await lanes.submit(message, "phone-1", roots, false);
    co_await lanes.wait_until_settled();
    for (const auto& upload : uploads) {
      EXPECT_EQ(read_file(root / (upload.id + ".bin")), upload.expected) << upload.id;
    }
  });
  EXPECT_TRUE(reports.empty()) << fmt::format("{}", fmt::join(reports, "; "));
}

// What cannot be handled is reported: a frame that does not parse at once, one of an unknown
// upload by its lane; the loop goes on with the next frame.
TEST_F(UploadLanesTest, FramesThatCannotBeHandledAreReported) {
  run([&](UploadLanes& lanes) -> boost::asio::awaitable<void> {
    co_await lanes.submit(std::string("\0\0", 2), "phone-1", roots, false);
    co_await lanes.submit(frame("unknown", 3, 5, 20, "data"), "phone-1", roots, false);
    co_await lanes.submit(frame("fine", 0, 1, 4, "data"), "phone-1", roots, false);
    co_await lanes.wait_until_settled();
    EXPECT_EQ(read_file(root / "fine.bin"), "data");
  });
  EXPECT_EQ(reports, (std::vector<std::string>{"Chunk too small", "Transfer ID not found in registry"}));
}

}  // namespace
}  // namespace calvenmoor
