// A shared root on a file system that stopped answering (a FUSE mount nobody serves, or one
// that stops answering writes in the middle of a file) holds up only the requests that touch
// it: other phones get their PONG and their listings of the other roots, new phones pair, and
// the sync watcher starts and watches the other roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "files/chunk_frame.hpp"
#include "files/transfer_registry.hpp"
#include "files/upload_lanes.hpp"

#include "lan_fixture.hpp"
#include "support/hung_mount.hpp"
#include "support/private_mount.hpp"
#include "support/write_hanging_mount.hpp"
#include "sync/sync_watcher.hpp"

namespace calvenmoor::testing {
namespace {

using namespace std::chrono_literals;

// Chunk `index` of an upload of `total` chunks, each the size of `payload`.
std::string chunk_frame(const std::string& transfer_id, const std::string& name, const std::string& folder,
                        const std::string& payload, int index, int total) {
  Json header = {{"transferId", transfer_id}, {"fileName", name},        {"fileSize", payload.size() * total},
                 {"chunkIndex", index},       {"totalChunks", total}, {"destinationFolder", folder}};
  return build_chunk_frame(header.dump(), payload);
}

// One whole upload of `payload` in a single chunk.
std::string upload_frame(const std::string& transfer_id, const std::string& name, const std::string& folder,
                         const std::string& payload) {
  return chunk_frame(transfer_id, name, folder, payload, 0, 1);
}

// Each test body runs again in a private mount namespace (run_in_private_mount_namespace);
// only that run sets up the daemon and mounts.
class HungRootTest : public LanDaemonTest {
 protected:
  void SetUp() override {
    if (!is_private_mount_run()) return;
    LanDaemonTest::SetUp();
    hung_ = root_ / "hung";
    std::filesystem::create_directory(hung_);
    auto mounted = HungMount::mount(hung_, outer_mount_namespace());
    ASSERT_TRUE(mounted) << mounted.error();
    mount_ = std::move(*mounted);
    // The hung root first: deciding a path under the other one must not touch it.
    state_->shared_folders.set({hung_, shared_});
    std::filesystem::create_directory(shared_ / "sub");
    std::ofstream(shared_ / "sub" / "b.txt") << "hello";
  }
  void TearDown() override {
    if (!is_private_mount_run()) return;
    // The calls waiting on the mount fail now, so the runtime can wind down.
    if (mount_) mount_->release();
    if (stalling_mount_) stalling_mount_->release();
    LanDaemonTest::TearDown();
  }

  std::filesystem::path hung_;
  std::unique_ptr<HungMount> mount_;
  std::unique_ptr<WriteHangingMount> stalling_mount_;  // mounted by the tests that use it
};

TEST_F(HungRootTest, PingAndOtherRootsAnswerWhileReadDirsOfTheHungRootWait) {
  if (!run_in_private_mount_namespace()) return;
  // More READ_DIRs of the hung root than the runtime has workers.
  std::vector<std::unique_ptr<Phone>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(paired_phone("waiting-" + std::to_string(i)));
    waiting.back()->send_command({{"action", "READ_DIR"}, {"path", hung_.string()}});
    waiting.back()->send_command({{"action", "DOWNLOAD_FILE"}, {"path", (hung_ / "f.bin").string()}});
  }

  auto phone = paired_phone("phone-b");
  EXPECT_TRUE(phone->next_is_pong());
  phone->send_command({{"action", "READ_DIR"}, {"path", (shared_ / "sub").string()}});
  Json reply = phone->read_sealed();
  EXPECT_EQ(reply.at("status"), "SUCCESS");
  ASSERT_EQ(reply.at("files").size(), 1u);
  EXPECT_EQ(reply.at("files")[0].at("name"), "b.txt");
  EXPECT_EQ(reply.at("shared_folders"), Json({hung_.string(), shared_.string()}));

  // Released, the mount fails the calls waiting on it: the waiting connections go on.
  mount_->release();
  waiting[0]->send_text(R"({"type":"PING"})");
  bool pong = false;
  while (!pong) {
    auto message = waiting[0]->read();
    ASSERT_TRUE(message) << "no PONG after the mount was released";
    pong = message->payload == R"({"type":"PONG"})";
  }
}

TEST_F(HungRootTest, SyncWatcherStartsAndWatchesTheOtherRoots) {
  if (!run_in_private_mount_namespace()) return;
  auto started = std::async(std::launch::async, [&] { return start_sync_watcher(state_, runtime_->executor(), 50ms); });
  // Whatever happens below, the mount is released before the watcher and the start are
  // waited for: both would wait on it.
  struct ReleaseFirst {
    HungMount& mount;
    ~ReleaseFirst() { mount.release(); }
  } release_first{*mount_};
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready) << "the start waits on the hung root";
  auto watcher = started.get();
  ASSERT_TRUE(watcher) << watcher.error();
  ReleaseFirst release_before_watcher{*mount_};

  auto [sender, receiver] = MessageQueue::create(runtime_->executor(), 100);
  state_->connected_peers.write([&](ConnectedPeers& peers) { peers["phone"] = sender; });
  auto starts = std::make_shared<Guarded<std::vector<std::string>>>();
  auto collect = [](MessageQueue::Receiver receiver,
                    std::shared_ptr<Guarded<std::vector<std::string>>> starts) -> boost::asio::awaitable<void> {
    while (auto message = co_await receiver.receive()) {
      if (message->payload.find("\"FILE_START\"") == std::string::npos) continue;
      auto path = Json::parse(message->payload).at("relativePath").get<std::string>();
      starts->write([&](auto& all) { all.push_back(path); });
    }
  };
  boost::asio::co_spawn(runtime_->executor(), collect(std::move(receiver), starts), boost::asio::detached);

  // The other root is watched although the hung one's watch never gets set up. (A new file
  // each time, until the watch is in place: a rewrite would restart the previous one's push.)
  int written = 0;
  EXPECT_TRUE(eventually([&] {
    std::ofstream(shared_ / ("new-" + std::to_string(written++) + ".txt")) << "x";
    return starts->read([](const auto& all) { return !all.empty(); });
  }));
  EXPECT_TRUE(starts->copy().front().starts_with("new-"));
}

// An upload into the hung root holds up only itself: while the chunk 0s of several phones wait
// on the mount (more than the runtime has workers), another phone's upload into the other root
// completes, its PINGs are answered, the window's transfer list answers, and the stuck phones'
// connections go on with their other uploads and PINGs.
TEST_F(HungRootTest, UploadIntoTheHungRootHoldsUpOnlyItself) {
  if (!run_in_private_mount_namespace()) return;
  std::vector<std::unique_ptr<Phone>> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(paired_phone("stuck-" + std::to_string(i)));
    stuck.back()->send_binary(upload_frame("t-hung", "a.bin", (hung_ / "in").string(), "abc"));
  }
  auto starting = [&] {
    auto count = [](TransferRegistry& registry) -> boost::asio::awaitable<std::size_t> {
      auto uploads = co_await registry.uploads.read();
      co_return registry.starting.size();
    };
    return boost::asio::co_spawn(runtime_->executor(), count(*state_->transfers), boost::asio::use_future).get();
  };
  ASSERT_TRUE(eventually([&] { return starting() == stuck.size(); }));

  auto phone = paired_phone("phone-b");
  EXPECT_TRUE(phone->next_is_pong());
  phone->send_binary(upload_frame("t1", "b.txt", shared_.string(), "twelve bytes"));
  EXPECT_TRUE(phone->next_is_pong());
  EXPECT_TRUE(wait_for_line("✅ Transfer complete: b.txt"));
  std::ifstream in(shared_ / "b.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "twelve bytes");

  auto list = boost::asio::co_spawn(runtime_->executor(), active_transfer_list(*state_->transfers),
                                    boost::asio::use_future);
  ASSERT_EQ(list.wait_for(60s), std::future_status::ready) << "the transfer list waits on the hung root";
  EXPECT_TRUE(list.get().empty());  // the stuck uploads are not entered until their output exists

  // A stuck phone's own connection goes on too: its next upload completes, and its PING is
  // answered (once the stuck upload has been at it for the stall limit).
  stuck[0]->send_binary(upload_frame("t-other", "c.txt", shared_.string(), "other"));
  EXPECT_TRUE(wait_for_line("✅ Transfer complete: c.txt"));
  EXPECT_TRUE(stuck[0]->next_is_pong());
}

// An upload whose file system takes its first chunk and then stops answering (the next WRITE
// never returns) holds up only itself: its phone's PINGs and other uploads are answered,
// another phone's upload completes, and the window's transfer list answers. Once its lane has
// stalled, the phone's further frames of that upload are dropped without holding the
// connection; released, the mount fails the write that waited.
TEST_F(HungRootTest, UploadWhoseWritesHangAfterTheFirstChunkHoldsUpOnlyItself) {
  if (!run_in_private_mount_namespace()) return;
  const auto stalling = root_ / "stalling";
  std::filesystem::create_directory(stalling);
  constexpr std::size_t kChunkBytes = 4;
  auto mounted = WriteHangingMount::mount(stalling, outer_mount_namespace(), kChunkBytes);  // chunk 0 only
  ASSERT_TRUE(mounted) << mounted.error();
  stalling_mount_ = std::move(*mounted);
  state_->shared_folders.set({stalling, shared_});

  // Chunk 1 in progress, a full lane, one frame that waits for room, and some more.
  constexpr int kChunks = 2 + static_cast<int>(UPLOAD_LANE_BACKLOG) + 3;
  auto chunk = [&](int index) {
    return chunk_frame("t-stall", "big.bin", stalling.string(), std::string(kChunkBytes, 'a' + index), index, kChunks);
  };
  auto ask_transfer_list = [&] {
    return boost::asio::co_spawn(runtime_->executor(), active_transfer_list(*state_->transfers),
                                 boost::asio::use_future);
  };
  auto answer = [](std::future<std::vector<ActiveTransferInfo>>& list) -> std::optional<std::vector<ActiveTransferInfo>> {
    if (list.wait_for(60s) != std::future_status::ready) return std::nullopt;
    return list.get();
  };

  auto phone_a = paired_phone("phone-a");
  phone_a->send_binary(chunk(0));
  phone_a->send_binary(chunk(1));
  ASSERT_TRUE(eventually([&] { return stalling_mount_->calls_waiting() == 1; })) << "chunk 1's write never came";

  EXPECT_TRUE(phone_a->next_is_pong());  // once chunk 1 has been at it for the stall limit
  phone_a->send_binary(upload_frame("t-a", "a.txt", shared_.string(), "from a"));
  EXPECT_TRUE(wait_for_line("✅ Transfer complete: a.txt"));

  // The window asks for its transfer list meanwhile; the asking holds up no upload either.
  auto listing = ask_transfer_list();
  auto phone_b = paired_phone("phone-b");
  phone_b->send_binary(upload_frame("t-b", "b.txt", shared_.string(), "from b"));
  EXPECT_TRUE(phone_b->next_is_pong());
  EXPECT_TRUE(wait_for_line("✅ Transfer complete: b.txt"));
  std::ifstream in(shared_ / "b.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "from b");

  auto listed = answer(listing);
  ASSERT_TRUE(listed) << "the transfer list waits on the hung write";
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().transfer_id, "t-stall");
  EXPECT_EQ(listed->front().progress, transfer_progress(kChunkBytes, kChunkBytes * kChunks));  // chunk 0 written

  // The frame that finds the lane full waits for room for the stall limit; then the upload is
  // abandoned, and the frames after it find no upload.
  for (int index = 2; index < kChunks; ++index) phone_a->send_binary(chunk(index));
  EXPECT_TRUE(phone_a->next_is_pong());
  EXPECT_TRUE(printed("Error handling incoming WebSocket chunk: Transfer ID not found in registry"));
  listing = ask_transfer_list();
  listed = answer(listing);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(stalling_mount_->calls_waiting(), 1u);  // nothing more reached the file system

  stalling_mount_->release();
  EXPECT_TRUE(eventually([&] {
    auto all = lines();
    return std::ranges::any_of(all, [](const PrintedLine& line) {
      return line.to_stderr && line.text.starts_with("Error writing payload for big.bin: ");
    });
  }));
}

}  // namespace
}  // namespace calvenmoor::testing
