// A shared root on a file system that stopped answering (a FUSE mount nobody serves) holds up
// only the requests that touch it: other phones get their PONG and their listings of the
// other roots, new phones pair, and the sync watcher starts and watches the other roots.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "files/chunk_frame.hpp"
#include "files/transfer_registry.hpp"

#include "lan_fixture.hpp"
#include "support/hung_mount.hpp"
#include "support/private_mount.hpp"
#include "sync/sync_watcher.hpp"

namespace calvenmoor::testing {
namespace {

using namespace std::chrono_literals;

// One whole upload of `payload` in a single chunk.
std::string upload_frame(const std::string& transfer_id, const std::string& name, const std::string& folder,
                         const std::string& payload) {
  Json header = {{"transferId", transfer_id}, {"fileName", name},  {"fileSize", payload.size()},
                 {"chunkIndex", 0},           {"totalChunks", 1}, {"destinationFolder", folder}};
  return build_chunk_frame(header.dump(), payload);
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
    LanDaemonTest::TearDown();
  }

  std::filesystem::path hung_;
  std::unique_ptr<HungMount> mount_;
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

}  // namespace
}  // namespace calvenmoor::testing
