// The sync watcher end to end in-process: real inotify watches on temporary folders, fake
// phones in `connected_peers` (one outgoing queue each), and what arrives in them.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files/transfer_registry.hpp"
#include "support/eventually.hpp"
#include "support/open_descriptors.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"
#include "sync/sync_watcher.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace calvenmoor {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// One runtime for the whole binary, never torn down: detached tasks may outlive a test.
ProgramRuntime& test_runtime() {
  static ProgramRuntime* runtime = ProgramRuntime::create(2).value().release();
  return *runtime;
}

using testing::eventually;

// A fake connected phone: the receiving end of one outgoing queue, drained into a log once
// reading starts (until then the queue fills up and pushes wait for room), with `pace`
// between two messages it takes.
class Phone {
 public:
  explicit Phone(bool reading = true, std::chrono::milliseconds pace = 0ms) : pace_(pace) {
    auto [sender, receiver] = MessageQueue::create(test_runtime().executor(), 100);
    sender_ = std::move(sender);
    receiver_.emplace(std::move(receiver));
    if (reading) start_reading();
  }
  void start_reading() {
    asio::co_spawn(test_runtime().executor(), drain(std::move(*receiver_), log_, pace_), asio::detached);
  }
  const MessageSender& sender() const { return sender_; }
  std::vector<ChannelMessage> messages() const { return log_->copy(); }

 private:
  using Log = Guarded<std::vector<ChannelMessage>>;
  static asio::awaitable<void> drain(MessageQueue::Receiver receiver, std::shared_ptr<Log> log,
                                     std::chrono::milliseconds pace) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (auto message = co_await receiver.receive()) {
      log->write([&](auto& messages) { messages.push_back(std::move(*message)); });
      if (pace == 0ms) continue;
      timer.expires_after(pace);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  const std::chrono::milliseconds pace_;
  MessageSender sender_;
  std::optional<MessageQueue::Receiver> receiver_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// One announced transfer as a phone saw it.
struct Transfer {
  std::string delta_text;
  std::string start_text;
  Json delta;
  Json start;
  std::vector<std::string> chunk_headers;
  std::vector<std::size_t> chunk_sizes;
  std::string content;

  std::string relative_path() const { return start["relativePath"]; }
  std::string id() const { return start["transferId"]; }
  bool complete() const { return chunk_headers.size() == start["totalChunks"].get<std::size_t>(); }
};

// Groups a phone's messages into transfers, checking the order a push promises for each
// path: SYNC_DELTA, FILE_START, then chunk 0, 1, ... of its transferId. Pushes of different
// paths may interleave.
std::vector<Transfer> transfers_of(const std::vector<ChannelMessage>& messages) {
  std::vector<Transfer> transfers;
  std::map<std::string, Transfer> announced;  // relative path -> SYNC_DELTA seen, FILE_START not yet
  std::map<std::string, std::size_t> by_id;
  for (const auto& message : messages) {
    if (message.kind == ChannelMessage::Kind::binary) {
      const auto& frame = message.payload;
      EXPECT_GE(frame.size(), 4u);
      std::size_t length = (std::size_t(std::uint8_t(frame[0])) << 24) | (std::size_t(std::uint8_t(frame[1])) << 16) |
                           (std::size_t(std::uint8_t(frame[2])) << 8) | std::size_t(std::uint8_t(frame[3]));
      std::string header_text = frame.substr(4, length);
      Json header = Json::parse(header_text);
      auto it = by_id.find(header["transferId"]);
      if (it == by_id.end()) {
        ADD_FAILURE() << "chunk before its FILE_START: " << header_text;
        continue;
      }
      Transfer& transfer = transfers[it->second];
      EXPECT_EQ(header["chunkIndex"], transfer.chunk_headers.size()) << header_text;
      transfer.chunk_headers.push_back(header_text);
      transfer.chunk_sizes.push_back(frame.size() - 4 - length);
      transfer.content += frame.substr(4 + length);
      continue;
    }
    Json body = Json::parse(message.payload);
    if (body["type"] == "SYNC_DELTA") {
      Transfer& pending = announced[body["relative_path"]];
      EXPECT_TRUE(pending.delta_text.empty()) << "two SYNC_DELTA without FILE_START: " << message.payload;
      pending.delta_text = message.payload;
      pending.delta = body;
    } else if (body["type"] == "FILE_START") {
      auto it = announced.find(body["relativePath"]);
      if (it == announced.end()) {
        ADD_FAILURE() << "FILE_START without SYNC_DELTA: " << message.payload;
        continue;
      }
      Transfer transfer = std::move(it->second);
      announced.erase(it);
      transfer.start_text = message.payload;
      transfer.start = body;
      by_id[body["transferId"]] = transfers.size();
      transfers.push_back(std::move(transfer));
    } else {
      ADD_FAILURE() << "unexpected message " << message.payload;
    }
  }
  return transfers;
}

std::size_t complete_count(const Phone& phone, const std::string& relative_path) {
  std::size_t count = 0;
  for (const auto& t : transfers_of(phone.messages())) count += t.complete() && t.relative_path() == relative_path;
  return count;
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
  return text;
}

class SyncWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = temp_.path();
    root_ = temp_.make_dir("share");
  }

  void TearDown() override {
    watcher_.reset();
    state_.reset();
    std::error_code ec;  // make the locked folder removable again
    for (auto it = fs::recursive_directory_iterator(base_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }

  void make_state(std::vector<fs::path> roots) {
    state_ = make_test_state({.device_id = "desktop-1", .session_pin = "123456", .trusted_file = base_ / "td.json",
                              .shared_folders = std::move(roots)});
  }
  void start(std::vector<fs::path> roots, std::chrono::milliseconds settle_delay = 50ms) {
    make_state(std::move(roots));
    auto watcher = start_sync_watcher(state_, test_runtime().executor(), settle_delay);
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    watcher_ = std::move(*watcher);
    watcher_->wait_until_set_up();
  }
  void start(std::chrono::milliseconds settle_delay = 50ms) { start({root_}, settle_delay); }

  void connect(const std::string& device_id, const Phone& phone) {
    state_->connected_peers.write([&](ConnectedPeers& peers) { peers[device_id] = phone.sender(); });
  }

  testing::TempDir temp_;
  fs::path base_;
  fs::path root_;
  std::shared_ptr<CryptoState> state_;
  SyncWatchHandle watcher_;
};

// Several writes make one push with the final content and the last notice's action; both
// phones get the messages in order, with the keys in the order the phone expects.
TEST_F(SyncWatcherTest, FileWrittenInSeveralWritesIsPushedOnceToEveryPhone) {
  fs::create_directories(root_ / "docs");
  start(250ms);
  Phone first, second;
  connect("phone-a", first);
  connect("phone-b", second);

  fs::path file = root_ / "docs" / "a.txt";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  for (std::string_view part : {"first ", "second ", "third"}) {
    ASSERT_EQ(::write(fd, part.data(), part.size()), ssize_t(part.size()));
    std::this_thread::sleep_for(20ms);
  }
  ::close(fd);

  ASSERT_TRUE(eventually([&] { return complete_count(first, "docs/a.txt") && complete_count(second, "docs/a.txt"); }));
  std::this_thread::sleep_for(1500ms);  // room for a second push, which must not come

  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  auto timestamp = std::uint64_t(status.st_mtim.tv_sec) * 1000 + std::uint64_t(status.st_mtim.tv_nsec) / 1'000'000;
  for (const Phone* phone : {&first, &second}) {
    auto transfers = transfers_of(phone->messages());
    ASSERT_EQ(transfers.size(), 1u);
    const Transfer& t = transfers[0];
    EXPECT_EQ(t.delta_text, fmt::format(R"({{"action":"MODIFY","relative_path":"docs/a.txt","timestamp":{},"type":"SYNC_DELTA"}})",
                                        timestamp));
    EXPECT_TRUE(std::regex_match(t.id(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << t.id();
    EXPECT_EQ(t.start_text,
              fmt::format(R"({{"fileName":"a.txt","relativePath":"docs/a.txt","totalChunks":1,"totalSize":18,"transferId":"{}","type":"FILE_START"}})",
                          t.id()));
    ASSERT_EQ(t.chunk_headers.size(), 1u);
    EXPECT_EQ(t.chunk_headers[0],
              fmt::format(R"({{"chunkIndex":0,"destinationFolder":"Downloads","fileName":"a.txt","fileSize":18,"relativePath":"docs/a.txt","totalChunks":1,"transferId":"{}"}})",
                          t.id()));
    EXPECT_EQ(t.content, "first second third");
  }
  EXPECT_EQ(transfers_of(first.messages())[0].id(), transfers_of(second.messages())[0].id());
}

TEST_F(SyncWatcherTest, ChunksFollowTheSize) {
  start();
  Phone phone;
  connect("phone-a", phone);
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {{"one.bin", 1, {1}}, {"exact.bin", 65536, {65536}}, {"over.bin", 65537, {65536, 1}}};
  for (const auto& c : cases) write_file(root_ / c.name, pattern(c.size));

  ASSERT_TRUE(eventually([&] {
    for (const auto& c : cases) {
      if (complete_count(phone, c.name) == 0) return false;
    }
    return true;
  }));
  for (const auto& transfer : transfers_of(phone.messages())) {
    for (const auto& c : cases) {
      if (transfer.relative_path() != c.name) continue;
      EXPECT_EQ(transfer.start["totalSize"], c.size) << c.name;
      EXPECT_EQ(transfer.start["totalChunks"], c.chunks.size()) << c.name;
      EXPECT_EQ(transfer.chunk_sizes, c.chunks) << c.name;
      EXPECT_EQ(transfer.content, pattern(c.size)) << c.name;
    }
  }
}

TEST_F(SyncWatcherTest, RenamedFileIsAnnouncedAsModifyUnderItsNewName) {
  start();
  Phone phone;
  connect("phone-a", phone);
  write_file(root_ / "old.txt", "content");
  ASSERT_TRUE(eventually([&] { return complete_count(phone, "old.txt") == 1; }));

  fs::rename(root_ / "old.txt", root_ / "new.txt");
  ASSERT_TRUE(eventually([&] { return complete_count(phone, "new.txt") == 1; }));
  std::this_thread::sleep_for(500ms);
  auto transfers = transfers_of(phone.messages());
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[1].delta["action"], "MODIFY");
  EXPECT_EQ(transfers[1].content, "content");
}

// Deleting, a new folder, an empty file and ignored names give nothing; a marker file
// written afterwards is the only push.
TEST_F(SyncWatcherTest, OnlySettledFilesWithAcceptedNamesArePushed) {
  write_file(root_ / "doomed.txt", "x");
  start();
  Phone phone;
  connect("phone-a", phone);

  fs::remove(root_ / "doomed.txt");
  fs::create_directory(root_ / "empty-folder");
  write_file(root_ / "empty.txt", "");
  write_file(root_ / ".gitignore", "x");
  write_file(root_ / "movie.mp4.part", "x");
  write_file(root_ / "report.calvenconflict-2.docx", "x");
  write_file(root_ / "marker.txt", "m");

  ASSERT_TRUE(eventually([&] { return complete_count(phone, "marker.txt") == 1; }));
  std::this_thread::sleep_for(2s);  // the empty file's task gives up after 10 attempts (~1 s)
  auto transfers = transfers_of(phone.messages());
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].relative_path(), "marker.txt");
  EXPECT_EQ(transfers[0].delta["action"], "MODIFY");  // written after creation: the last notice wins
}

TEST_F(SyncWatcherTest, FoldersCreatedAfterStartAreWatched) {
  start();
  Phone phone;
  connect("phone-a", phone);

  // Files written right after mkdir may land before the new folder's watch exists.
  fs::create_directories(root_ / "new" / "deep" / "er");
  write_file(root_ / "new" / "deep" / "er" / "fast.txt", "fast");
  ASSERT_TRUE(eventually([&] { return complete_count(phone, "new/deep/er/fast.txt") == 1; }));

  write_file(root_ / "new" / "later.txt", "later");
  ASSERT_TRUE(eventually([&] { return complete_count(phone, "new/later.txt") == 1; }));

  // A folder renamed inside the tree reports under its new name.
  fs::rename(root_ / "new", root_ / "renamed");
  write_file(root_ / "renamed" / "deep" / "moved.txt", "moved");
  ASSERT_TRUE(eventually([&] { return complete_count(phone, "renamed/deep/moved.txt") == 1; }));
}

TEST_F(SyncWatcherTest, SameFilePushedTwiceGetsTwoTransferIds) {
  start();
  Phone phone;
  connect("phone-a", phone);
  write_file(root_ / "twice.txt", "one");
  ASSERT_TRUE(eventually([&] { return complete_count(phone, "twice.txt") == 1; }));
  write_file(root_ / "twice.txt", "two!");
  ASSERT_TRUE(eventually([&] { return complete_count(phone, "twice.txt") == 2; }));

  auto transfers = transfers_of(phone.messages());
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_NE(transfers[0].id(), transfers[1].id());
  EXPECT_EQ(transfers[1].content, "two!");
}

// A push stalled on a phone whose queue is full is cancelled by a newer notice for the same
// file: it sends nothing more, and a fresh push with a new transferId follows. (The reading
// phone takes the push at its own pace, so it may have had the first one whole.)
TEST_F(SyncWatcherTest, NewerNoticeCancelsPushInProgress) {
  start(200ms);
  Phone reading;
  Phone stalled(/*reading=*/false);
  connect("phone-a", reading);
  connect("phone-b", stalled);

  constexpr std::size_t kChunks = 200;
  write_file(root_ / "big.bin", pattern(kChunks * 65536));
  // The push goes out until the stalled phone's 100 places are full.
  ASSERT_TRUE(eventually([&] {
    auto t = transfers_of(reading.messages());
    return !t.empty() && t[0].chunk_headers.size() >= 50;
  }));
  {
    std::ofstream out(root_ / "big.bin", std::ios::binary | std::ios::app);
    out << "tail";
  }
  std::string final_content = pattern(kChunks * 65536) + "tail";
  // The fresh push's SYNC_DELTA reaches the reading phone.
  ASSERT_TRUE(eventually([&] {
    auto messages = reading.messages();
    return std::count_if(messages.begin(), messages.end(), [](const ChannelMessage& m) {
             return m.kind == ChannelMessage::Kind::text && m.payload.find("SYNC_DELTA") != std::string::npos;
           }) == 2;
  }));
  stalled.start_reading();

  for (const Phone* phone : {&reading, &stalled}) {
    ASSERT_TRUE(eventually([&] {
      auto transfers = transfers_of(phone->messages());
      return transfers.size() == 2 && transfers[1].complete();
    }));
    auto transfers = transfers_of(phone->messages());
    ASSERT_EQ(transfers.size(), 2u);
    if (phone == &stalled) {
      EXPECT_FALSE(transfers[0].complete());
      EXPECT_LT(transfers[0].chunk_headers.size(), kChunks);
    }
    EXPECT_NE(transfers[0].id(), transfers[1].id());
    EXPECT_TRUE(transfers[1].complete());
    EXPECT_EQ(transfers[1].start["totalSize"], final_content.size());
    EXPECT_TRUE(transfers[1].content == final_content);
  }
}

// Nested roots: both watches see the file; it is pushed once, relative to the first root.
TEST_F(SyncWatcherTest, NestedRootsPushOnceRelativeToTheFirstRoot) {
  fs::create_directories(root_ / "B");
  start({root_, root_ / "B"});
  Phone phone;
  connect("phone-a", phone);
  write_file(root_ / "B" / "f.txt", "nested");
  ASSERT_TRUE(eventually([&] { return complete_count(phone, "B/f.txt") == 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(transfers_of(phone.messages()).size(), 1u);
}

// A root that vanishes and a folder that cannot be read do not stop the watch of the rest;
// a root missing at start is skipped.
TEST_F(SyncWatcherTest, VanishedRootAndUnreadableFolderDoNotStopTheWatcher) {
  fs::path gone = base_ / "gone";
  fs::create_directories(gone / "sub");
  fs::create_directories(root_ / "locked");
  fs::permissions(root_ / "locked", fs::perms::none);
  start({base_ / "missing", gone, root_});
  Phone phone;
  connect("phone-a", phone);

  fs::remove_all(gone);
  write_file(root_ / "still.txt", "still watched");
  ASSERT_TRUE(eventually([&] { return complete_count(phone, "still.txt") == 1; }));
}

// The program's own data folder inside a shared root is never pushed, whatever is written
// there; a sibling folder with a longer name is.
TEST_F(SyncWatcherTest, ProgramDataFolderIsNeverPushed) {
  testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", (root_ / ".local" / "share").string());
  const fs::path data = root_ / ".local" / "share" / "Calvenmoor";
  fs::create_directories(data / "webview");
  fs::create_directories(root_ / ".local" / "share" / "CalvenmoorX");
  start();
  Phone phone;
  connect("phone-a", phone);

  write_file(data / "config.json", R"({"secret_key_b64":"k"})");
  write_file(data / "webview" / "storage.db", "s");
  write_file(root_ / ".local" / "share" / "CalvenmoorX" / "notes.txt", "n");
  ASSERT_TRUE(eventually([&] { return complete_count(phone, ".local/share/CalvenmoorX/notes.txt") == 1; }));
  write_file(data / "trusted_devices.json", "[]");
  write_file(root_ / "marker.txt", "m");
  ASSERT_TRUE(eventually([&] { return complete_count(phone, "marker.txt") == 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(transfers_of(phone.messages()).size(), 2u);
}

// Links planted in a root are pushed only when they lead into what is shared: a link to a file
// outside, or into the program's data folder, sends nothing (the push would go out unsealed);
// a link to a file inside the root is pushed as before.
TEST_F(SyncWatcherTest, APlantedLinkIsPushedOnlyWhenItLeadsIntoTheRoots) {
  testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", (base_ / "xdg").string());
  fs::create_directories(base_ / "xdg" / "Calvenmoor");
  fs::create_directories(base_ / "outside");
  write_file(base_ / "xdg" / "Calvenmoor" / "config.json", R"({"secret_key_b64":"k"})");
  write_file(base_ / "outside" / "private.txt", "private");
  write_file(root_ / "harmless.txt", "harmless");
  start();
  Phone phone;
  connect("phone-a", phone);

  fs::create_symlink("../outside/private.txt", root_ / "leak-link.txt");
  fs::create_symlink(base_ / "outside", root_ / "leak-dir");
  write_file(base_ / "outside" / "later.txt", "later");  // not watched: reached only through the link
  fs::create_symlink(base_ / "xdg" / "Calvenmoor" / "config.json", root_ / "key-link.json");
  fs::create_symlink("harmless.txt", root_ / "inner-link.txt");
  write_file(root_ / "marker.txt", "m");
  ASSERT_TRUE(eventually([&] { return complete_count(phone, "inner-link.txt") == 1; }));
  ASSERT_TRUE(eventually([&] { return complete_count(phone, "marker.txt") == 1; }));
  std::this_thread::sleep_for(500ms);  // room for a push that must not come
  std::multiset<std::string> pushed;
  for (const auto& transfer : transfers_of(phone.messages())) {
    pushed.insert(transfer.relative_path());
    if (transfer.relative_path() == "inner-link.txt") {
      EXPECT_EQ(transfer.content, "harmless");
    }
  }
  EXPECT_EQ(pushed, (std::multiset<std::string>{"inner-link.txt", "marker.txt"}));
}

// A push is pending for a link inside the root when a local process renames a link to
// config.json (or to a file outside) over it: that later notice is refused, and it still ends
// the pending push, so the secret key never goes out; a file that is shared is pushed whole.
TEST_F(SyncWatcherTest, ALinkRenamedOverAPendingOneIsNotPushed) {
  testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", (base_ / "xdg").string());
  fs::create_directories(base_ / "xdg" / "Calvenmoor");
  fs::create_directories(base_ / "outside");
  const std::string secret = R"({"secret_key_b64":"the-secret"})";
  write_file(base_ / "xdg" / "Calvenmoor" / "config.json", secret);
  write_file(base_ / "outside" / "private.txt", "private");
  write_file(root_ / "harmless", "harmless");
  start(300ms);
  Phone phone;
  connect("phone-a", phone);

  const std::vector<std::pair<std::string, fs::path>> swaps = {
      {"k.txt", base_ / "xdg" / "Calvenmoor" / "config.json"},
      {"o.txt", base_ / "outside" / "private.txt"},
  };
  for (const auto& [name, target] : swaps) {
    fs::create_symlink("harmless", root_ / name);
    // Hidden names are not pushed themselves; the rename reports the new name as changed.
    fs::create_symlink(target, root_ / ("." + name + ".swap"));
    fs::rename(root_ / ("." + name + ".swap"), root_ / name);
  }
  write_file(root_ / "marker.txt", "m");
  ASSERT_TRUE(eventually([&] { return complete_count(phone, "marker.txt") == 1; }));
  std::this_thread::sleep_for(1500ms);  // room for a push that must not come
  for (const auto& transfer : transfers_of(phone.messages())) {
    SCOPED_TRACE(transfer.relative_path());
    EXPECT_NE(transfer.content, secret);
    EXPECT_NE(transfer.content, "private");
    // Only a very slow run lets the first push settle before the rename: on the shared file.
    if (transfer.relative_path() != "marker.txt") {
      EXPECT_EQ(transfer.content, "harmless");
    }
  }
}

// The internet peer takes part only while its device id has a pinned key.
TEST_F(SyncWatcherTest, InternetPeerNeedsAPinnedDevice) {
  start();
  Phone lan, internet;
  connect("phone-a", lan);
  state_->webrtc_outbound->set(internet.sender());
  state_->webrtc_peer_id.set("phone-x");

  write_file(root_ / "first.txt", "1");
  ASSERT_TRUE(eventually([&] { return complete_count(lan, "first.txt") == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(internet.messages().empty());

  state_->peers.write([](PeerMap& peers) { peers["phone-x"] = PublicKey{}; });
  write_file(root_ / "second.txt", "2");
  ASSERT_TRUE(eventually([&] { return complete_count(internet, "second.txt") == 1; }));
  EXPECT_EQ(transfers_of(internet.messages()).size(), 1u);
}

// A burst of new files while the phone does not read: the pushes wait for room in its queue
// holding no descriptor (each settled file used to stay open meanwhile), and once it reads,
// every file arrives whole.
TEST_F(SyncWatcherTest, BurstWhileThePhoneDoesNotReadHoldsFewDescriptors) {
  constexpr int kFiles = 2000;
  start(20ms);
  Phone phone(/*reading=*/false);
  connect("phone-a", phone);
  const std::size_t before = testing::open_descriptor_count();
  for (int i = 0; i < kFiles; ++i) write_file(root_ / fmt::format("f{}.txt", i), fmt::format("line {}\n", i));
  // Every task settles within a second; the queue holds 100 messages, so nearly all of them
  // then wait to send.
  std::size_t peak = before;
  for (int sample = 0; sample < 100; ++sample) {
    peak = std::max(peak, testing::open_descriptor_count());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(peak, before + kFiles / 4) << "descriptors open before the burst: " << before;
  phone.start_reading();
  ASSERT_TRUE(eventually([&] {
    std::size_t complete = 0;
    for (const auto& transfer : transfers_of(phone.messages())) complete += transfer.complete();
    return complete == kFiles;
  }));
  for (const auto& transfer : transfers_of(phone.messages())) {
    EXPECT_EQ(transfer.content, fmt::format("line {}\n", transfer.relative_path().substr(1, transfer.relative_path().size() - 5)));
  }
}

// A file met while the process has no descriptor to spare is pushed once there are again:
// failing to open it for that reason uses up none of its settle attempts.
TEST_F(SyncWatcherTest, FileIsPushedOnceDescriptorsAreBack) {
  start(20ms);
  Phone phone;
  connect("phone-a", phone);
  // A first push makes the runtime create what it needs descriptors for (its timers' reactor).
  write_file(root_ / "first.txt", "first");
  ASSERT_TRUE(eventually([&] { return complete_count(phone, "first.txt") == 1; }));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  write_file(root_ / "waits.txt", "pushed later");
  rlimit none = saved;
  none.rlim_cur = 0;  // every open fails with EMFILE
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  // Far longer than ten settle attempts (about 0.4 s here).
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(eventually([&] { return complete_count(phone, "waits.txt") == 1; }));
}

// An internet phone that has stopped reading, its queue full, holds up only its own part of a
// push: the LAN phone gets the whole file, and the internet phone gets it once it reads again.
TEST_F(SyncWatcherTest, LanPushCompletesWhileTheInternetQueueIsFull) {
  start();
  Phone lan, internet(/*reading=*/false);
  connect("phone-a", lan);
  state_->webrtc_outbound->set(internet.sender());
  state_->webrtc_peer_id.set("phone-x");
  state_->peers.write([](PeerMap& peers) { peers["phone-x"] = PublicKey{}; });
  constexpr std::size_t kCapacity = 100;
  for (std::size_t i = 0; i < kCapacity; ++i) {
    auto earlier = ChannelMessage::text("earlier");
    ASSERT_TRUE(asio::co_spawn(test_runtime().executor(), internet.sender().send(std::move(earlier)),
                               asio::use_future).get());
  }

  const std::string content = pattern(1'000'000);  // 16 chunks
  write_file(root_ / "big.bin", content);
  ASSERT_TRUE(eventually([&] { return complete_count(lan, "big.bin") == 1; }));
  EXPECT_EQ(transfers_of(lan.messages())[0].content, content);

  internet.start_reading();
  EXPECT_TRUE(eventually([&] { return internet.messages().size() == kCapacity + 2 + 16; }));
}

// A phone that reads nothing (an app suspended with its socket open) holds up no other phone:
// the reading one gets a file larger than a queue holds, and the next file, both whole.
TEST_F(SyncWatcherTest, PhoneThatReadsNothingHoldsUpNoOtherPhone) {
  start();
  Phone silent(/*reading=*/false), reading;
  connect("phone-a", silent);
  connect("phone-b", reading);
  const std::string big = pattern(8 * 1024 * 1024);  // 128 chunks, more than a queue holds
  write_file(root_ / "big.bin", big);
  ASSERT_TRUE(eventually([&] { return complete_count(reading, "big.bin") == 1; }));
  write_file(root_ / "small.txt", "after the big one");
  ASSERT_TRUE(eventually([&] { return complete_count(reading, "small.txt") == 1; }));
  for (const auto& transfer : transfers_of(reading.messages())) {
    EXPECT_EQ(transfer.content, transfer.relative_path() == "big.bin" ? big : "after the big one");
  }
}

// Each phone takes one push at its own pace: a fast and a slow reader get the whole file in
// order; a phone whose queue takes nothing for the stall limit misses the rest of that push
// (what it got is in order and the start of the file) and gets the next push whole.
TEST_F(SyncWatcherTest, EachPhoneTakesAPushAtItsOwnPaceAndASilentOneMissesItsRest) {
  make_state({root_});  // pushes started here only, with a short stall limit
  Phone silent(/*reading=*/false), slow(/*reading=*/true, /*pace=*/10ms), fast;
  connect("phone-a", silent);
  connect("phone-b", slow);
  connect("phone-c", fast);
  const std::string big = pattern(8 * 1024 * 1024);
  write_file(root_ / "big.bin", big);
  auto push = [&](const std::string& name) {
    return asio::co_spawn(test_runtime().executor(),
                          settle_and_push_file(root_ / name, "CREATE", name, state_, 20ms, /*stall_limit=*/3s),
                          asio::use_future);
  };
  ASSERT_EQ(push("big.bin").wait_for(120s), std::future_status::ready);
  for (const Phone* phone : {&slow, &fast}) {
    const auto transfers = transfers_of(phone->messages());
    ASSERT_EQ(complete_count(*phone, "big.bin"), 1u);
    EXPECT_EQ(transfers.back().content, big);
  }

  silent.start_reading();
  ASSERT_TRUE(eventually([&] { return silent.messages().size() >= 100; }));  // what its queue held
  write_file(root_ / "next.txt", "next");
  ASSERT_EQ(push("next.txt").wait_for(120s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return complete_count(silent, "next.txt") == 1; }));
  const auto transfers = transfers_of(silent.messages());
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_FALSE(transfers[0].complete());
  EXPECT_EQ(transfers[0].relative_path(), "big.bin");
  EXPECT_EQ(big.substr(0, transfers[0].content.size()), transfers[0].content);
}

}  // namespace
}  // namespace calvenmoor
