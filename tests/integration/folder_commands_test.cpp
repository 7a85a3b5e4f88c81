// The folder and transfer commands against real temporary folders, with a paired phone on
// the LAN daemon that must receive each new configuration.
#include "app/folder_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "files/chunk_frame.hpp"
#include "files/upload_receiver.hpp"
#include "identity/config.hpp"
#include "lan_fixture.hpp"
#include "support/private_mount.hpp"
#include "support/scoped_env.hpp"
#include "support/ui_call.hpp"
#include "platform/atomic_file.hpp"

namespace calvenmoor::testing {
namespace {

namespace fs = std::filesystem;

// Adds the managed shell state and a runtime of its own to the LAN daemon fixture. UI commands
// then run apart from the daemon's runtime_, while phones paired with paired_phone talk to the
// daemon.
class FolderCommandsTest : public LanDaemonTest {
 protected:
  void SetUp() override {
    LanDaemonTest::SetUp();
    // The managed state must wrap the daemon's state_ before any call(); if manage fails, setup
    // stops here.
    ASSERT_TRUE(managed_.manage(state_));
    auto runtime = ProgramRuntime::create(1);
    ASSERT_TRUE(runtime);
    // call() and start_ui_command run on this runtime's executor, not the daemon's.
    shell_runtime_ = std::move(*runtime);
    // With SYSTEMDRIVE cleared, the entire-PC root is "/" unless a test sets it, as
    // EntirePcOnReplacesTheRootsAndOffBringsThemBack shows.
    env_.unset("SYSTEMDRIVE");
  }
  void TearDown() override {
    // The shell runtime goes first, while the managed state and the daemon it uses still exist.
    shell_runtime_.reset();
    managed_ = {};  // the state goes with the daemon's runtime, as in the base fixture
    LanDaemonTest::TearDown();
  }

  // On success the outcome holds the reply as JSON text ("null" for commands with no value); on
  // failure it holds the message text.
  UiOutcome call(const std::string& name, Json args = Json::object()) {
    return call_ui_command(name, std::move(args), managed_, shell_runtime_->executor());
  }

  // Built by hand and compared as Json, so the test does not depend on member order.
  static Json config(std::vector<std::string> folders, bool entire_pc) {
    return Json{{"shareEntirePc", entire_pc}, {"sharedFolders", folders}, {"type", "CONFIG"}};
  }

  // The roots as config.json holds them.
  static std::vector<std::string> saved_folders() {
    // An unreadable or unparsable config.json gives a sentinel entry instead of an empty list, so
    // a failed save cannot pass for an emptied list.
    auto saved = parse_saved_config(read_whole_file(config_path()).value_or(""));
    return saved ? saved->shared_folders : std::vector<std::string>{"<no config.json>"};
  }

  // shared_ is the one root the base fixture starts with, as the list expected after the refusals
  // shows.
  std::string share() const { return shared_.string(); }

  // full mounts a 1 MiB tmpfs on the data folder and fills it; read_only makes the data folder
  // read-only.
  enum class Breakage { full, read_only };
  void expect_failed_saves_reported(Breakage breakage);

  testing::ScopedEnv env_;
  shell::ManagedState managed_;
  std::unique_ptr<ProgramRuntime> shell_runtime_;
};

TEST_F(FolderCommandsTest, AddRefusesWhatIsNotAnExistingDirectoryAndChangesNothing) {
  auto phone = paired_phone("phone-a");
  const fs::path file = root_ / "notes.txt";
  ASSERT_TRUE(write_file_atomically(file, "x", 0644));
  state_->share_entire_pc.set(true);
  const auto saved_before = read_whole_file(config_path());
  // A regular file, a path that does not exist and the empty string are each refused with a
  // message that repeats the text as given.
  for (const std::string& path : {file.string(), (root_ / "missing").string(), std::string()}) {
    auto outcome = call("add_shared_folder", {{"path", path}});
    ASSERT_FALSE(outcome) << path;
    EXPECT_EQ(outcome.error(), "Invalid directory: " + path);
  }
  // The refusals leave the list, the entire-PC flag and config.json's bytes as they were.
  EXPECT_EQ(get_shared_folders(*state_), std::vector<std::string>{share()});
  EXPECT_TRUE(state_->share_entire_pc.copy());
  EXPECT_EQ(read_whole_file(config_path()), saved_before);
  EXPECT_TRUE(phone->next_is_pong());  // nothing was pushed
}

TEST_F(FolderCommandsTest, AddAppendsTheCanonicalFormSavesAndPushesBeforeReplying) {
  auto phone = paired_phone("phone-a");
  fs::create_directories(root_ / "photos" / "2024");
  fs::create_symlink(root_ / "photos" / "2024", root_ / "latest");
  // The expected values are canonical forms, so they hold even if root_ itself sits under a
  // symlink.
  const std::string photos = fs::canonical(root_ / "photos").string();
  const std::string year = fs::canonical(root_ / "photos" / "2024").string();

  // "photos/./" is reduced to the canonical photos path before it is appended.
  auto first = call("add_shared_folder", {{"path", (root_ / "photos" / ".").string() + "/"}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(Json::parse(*first), Json({share(), photos}));
  // The push is read after the reply has come, so the CONFIG was queued before the command
  // answered.
  EXPECT_EQ(phone->read_sealed(), config({share(), photos}, false));

  auto second =
      call("add_shared_folder", {{"path", (root_ / "latest").string()}});  // a link: stored resolved
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(Json::parse(*second), Json({share(), photos, year}));
  EXPECT_EQ(phone->read_sealed(), config({share(), photos, year}, false));
  EXPECT_EQ(saved_folders(), (std::vector<std::string>{share(), photos, year}));
}

TEST_F(FolderCommandsTest, AddOfAFolderSharedInAnotherSpellingKeepsTheListButTurnsEntirePcOffAndPushes) {
  auto phone = paired_phone("phone-a");
  fs::create_directory_symlink(shared_, root_ / "share-link");
  // The five spellings are a trailing slash, a trailing dot, a doubled slash, a ".." detour and a
  // directory symlink. Each matches shared_ by canonical form, so nothing is appended.
  const std::string spellings[] = {share() + "/", share() + "/.", root_.string() + "//share",
                                   (shared_ / ".." / "share").string(), (root_ / "share-link").string()};
  for (const auto& spelling : spellings) {
    // The flag is set to true each round, so each spelling shows on its own that adding switches
    // it off and pushes.
    state_->share_entire_pc.set(true);
    auto outcome = call("add_shared_folder", {{"path", spelling}});
    ASSERT_TRUE(outcome) << spelling << ": " << outcome.error();
    EXPECT_EQ(Json::parse(*outcome), Json({share()})) << spelling;
    EXPECT_FALSE(state_->share_entire_pc.copy());
    EXPECT_EQ(phone->read_sealed(), config({share()}, false)) << spelling;
  }
}

TEST_F(FolderCommandsTest, RemoveTakesTheExactTextOnly) {
  auto phone = paired_phone("phone-a");
  fs::create_directories(root_ / "music");
  // The duplicates are set directly because adds would merge them; the second shared_ checks that
  // one removal takes every copy.
  state_->shared_folders.set({shared_, root_ / "music", shared_});
  state_->share_entire_pc.set(true);
  const std::string music = (root_ / "music").string();

  // share() + "/" differs only in text, so nothing is removed, yet the unchanged list is still
  // pushed.
  auto other_spelling = call("remove_shared_folder", {{"path", share() + "/"}});
  ASSERT_TRUE(other_spelling);
  EXPECT_EQ(Json::parse(*other_spelling), Json({share(), music, share()}));
  EXPECT_EQ(phone->read_sealed(), config({share(), music, share()}, true));

  auto exact = call("remove_shared_folder", {{"path", share()}});
  ASSERT_TRUE(exact);
  EXPECT_EQ(Json::parse(*exact), Json({music}));  // every equal text goes
  EXPECT_EQ(phone->read_sealed(), config({music}, true));
  EXPECT_TRUE(state_->share_entire_pc.copy());  // the flag is not touched
  EXPECT_EQ(saved_folders(), std::vector<std::string>{music});
}

TEST_F(FolderCommandsTest, SetStoresTheTextsAsGivenWithEmptyAndDuplicates) {
  auto phone = paired_phone("phone-a");
  // Neither empty text nor repeated paths are refused or merged; they are stored, pushed and saved
  // exactly as given.
  ASSERT_EQ(call("set_shared_folders", {{"paths", {"", "/srv/x", "/srv/x"}}}).value_or("error"), "null");
  EXPECT_EQ(get_shared_folders(*state_), (std::vector<std::string>{"", "/srv/x", "/srv/x"}));
  EXPECT_EQ(phone->read_sealed(), config({"", "/srv/x", "/srv/x"}, false));
  EXPECT_EQ(saved_folders(), (std::vector<std::string>{"", "/srv/x", "/srv/x"}));
}

TEST_F(FolderCommandsTest, EntirePcOnReplacesTheRootsAndOffBringsThemBack) {
  auto phone = paired_phone("phone-a");
  fs::create_directories(root_ / "music");
  const std::string music = (root_ / "music").string();
  struct Case {
    const char* systemdrive;  // null: unset
    std::string root;
  };
  // "C:", "C:\" and "C:" followed by three backslashes each give the root C:\; with SYSTEMDRIVE
  // unset the root is "/".
  for (const Case& c :
       {Case{"C:", "C:\\"}, Case{"C:\\", "C:\\"}, Case{"C:\\\\\\", "C:\\"}, Case{nullptr, "/"}}) {
    if (c.systemdrive) {
      env_.set("SYSTEMDRIVE", c.systemdrive);
    } else {
      env_.unset("SYSTEMDRIVE");
    }
    // The list is set again each round because the previous round's switch-off restored it.
    state_->shared_folders.set({shared_, root_ / "music"});
    ASSERT_EQ(call("set_share_entire_pc", {{"enabled", true}}).value_or("error"), "null");
    EXPECT_EQ(get_shared_folders(*state_), std::vector<std::string>{c.root});
    EXPECT_EQ(phone->read_sealed(), config({c.root}, true));
    // Switched on twice, the list of before the first time is the one kept.
    ASSERT_EQ(call("set_share_entire_pc", {{"enabled", true}}).value_or("error"), "null");
    EXPECT_EQ(phone->read_sealed(), config({c.root}, true));

    // Switching off restores the list from before the first switch-on, with root_/music in its
    // non-canonical spelling.
    ASSERT_EQ(call("set_share_entire_pc", {{"enabled", false}}).value_or("error"), "null");
    EXPECT_FALSE(state_->share_entire_pc.copy());
    EXPECT_EQ(get_shared_folders(*state_), (std::vector<std::string>{share(), music}));
    EXPECT_EQ(phone->read_sealed(), config({share(), music}, false));
    EXPECT_EQ(saved_folders(), (std::vector<std::string>{share(), music}));
  }
}

TEST_F(FolderCommandsTest, EntirePcOffWithNothingKeptLeavesOnlyTheRootsAddedBesideIt) {
  // As after a restart with the switch on: nothing kept in memory.
  auto phone = paired_phone("phone-a");
  // The list holds only "/" and nothing is remembered, so switching off drops "/" and leaves an
  // empty list.
  state_->shared_folders.set({"/"});
  state_->share_entire_pc.set(true);
  ASSERT_EQ(call("set_share_entire_pc", {{"enabled", false}}).value_or("error"), "null");
  EXPECT_EQ(phone->read_sealed(), config({}, false));

  // With shared_ beside "/", only "/" is dropped.
  state_->shared_folders.set({"/", shared_});
  state_->share_entire_pc.set(true);
  ASSERT_EQ(call("set_share_entire_pc", {{"enabled", false}}).value_or("error"), "null");
  EXPECT_EQ(phone->read_sealed(), config({share()}, false));

  // Off while off: the owner's own list stays, "/" included.
  ASSERT_EQ(call("set_shared_folders", {{"paths", {"/", share()}}}).value_or("error"), "null");
  EXPECT_EQ(phone->read_sealed(), config({"/", share()}, false));
  // While already off, the switch leaves the owner's list alone, even with "/" in it.
  ASSERT_EQ(call("set_share_entire_pc", {{"enabled", false}}).value_or("error"), "null");
  EXPECT_EQ(phone->read_sealed(), config({"/", share()}, false));
}

TEST_F(FolderCommandsTest, AfterEntirePcIsSwitchedOffAPathOutsideTheRootsIsNotListed) {
  auto phone = paired_phone("phone-a");
  fs::create_directories(root_ / "outside");
  ASSERT_TRUE(write_file_atomically(root_ / "outside" / "secret.txt", "s", 0644));
  // Lists root_/outside over the LAN; a reply with no "files" member yields no names.
  auto listed_names = [&] {
    phone->send_command({{"action", "READ_DIR"}, {"path", (root_ / "outside").string()}});
    Json reply = phone->read_sealed();
    std::vector<std::string> names;
    for (const auto& entry : reply.value("files", Json::array())) names.push_back(entry.value("name", ""));
    return names;
  };
  // With the switch on, the root is "/" because SetUp cleared SYSTEMDRIVE, so root_/outside can be
  // listed.
  ASSERT_EQ(call("set_share_entire_pc", {{"enabled", true}}).value_or("error"), "null");
  EXPECT_EQ(phone->read_sealed(), config({"/"}, true));
  EXPECT_EQ(listed_names(), std::vector<std::string>{"secret.txt"});

  // Switching off brings back shared_ alone, the list from before the switch-on, and root_/outside
  // must no longer be listed.
  ASSERT_EQ(call("set_share_entire_pc", {{"enabled", false}}).value_or("error"), "null");
  EXPECT_EQ(phone->read_sealed(), config({share()}, false));
  EXPECT_EQ(listed_names(), std::vector<std::string>{}) << "the shared root (empty) is listed instead";
}

// Adding a folder turns Share Entire PC off, and with it the sharing of the entire PC.
TEST_F(FolderCommandsTest, AddWhileEntirePcIsOnStopsSharingTheEntirePc) {
  auto phone = paired_phone("phone-a");
  fs::create_directories(root_ / "music");
  const std::string music = fs::canonical(root_ / "music").string();
  ASSERT_EQ(call("set_share_entire_pc", {{"enabled", true}}).value_or("error"), "null");
  EXPECT_EQ(phone->read_sealed(), config({"/"}, true));
  auto added = call("add_shared_folder", {{"path", music}});
  ASSERT_TRUE(added) << added.error();
  // The reply keeps the list from before the switch-on, shared_, and appends music; "/" is not
  // kept.
  EXPECT_EQ(Json::parse(*added), Json({share(), music}));
  EXPECT_FALSE(state_->share_entire_pc.copy());
  EXPECT_EQ(phone->read_sealed(), config({share(), music}, false));
  EXPECT_EQ(saved_folders(), (std::vector<std::string>{share(), music}));
}

// A device whose queue is full holds the reply back until its queue has taken the new
// configuration.
TEST_F(FolderCommandsTest, ReplyWaitsUntilTheConfigurationIsQueued) {
  // Once the filler has been accepted the queue is full, so the CONFIG push for slow-phone must
  // wait.
  auto [sender, receiver] = MessageQueue::create(runtime_->executor(), 1);
  auto filler = boost::asio::co_spawn(runtime_->executor(), sender.send(ChannelMessage::text("filler")),
                                      boost::asio::use_future);
  ASSERT_TRUE(filler.get());
  PublicKey device_key{};
  device_key.fill(9);
  // Pinning a key and registering the sender makes slow-phone a connected peer, so the push is
  // sealed and queued for it.
  state_->peers.write([&](PeerMap& peers) { peers["slow-phone"] = device_key; });
  state_->connected_peers.write([&](ConnectedPeers& peers) { peers.emplace("slow-phone", sender); });

  auto reply =
      start_ui_command("set_shared_folders", {{"paths", {"/a"}}}, managed_, shell_runtime_->executor());
  // Half a second with no answer shows the reply is held while the queue is full.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);

  auto receive = [&] {
    return boost::asio::co_spawn(runtime_->executor(), receiver.receive(), boost::asio::use_future).get();
  };
  // Taking the filler frees the queue; the next message is the sealed CONFIG, and only then can
  // the reply complete.
  EXPECT_EQ(receive()->payload, "filler");
  auto pushed = receive();
  ASSERT_TRUE(pushed);
  EXPECT_NE(pushed->payload.find("ciphertext"), std::string::npos);  // sealed
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reply.get().value_or("error"), "null");
  // The queue belongs to the daemon's runtime, which ends before the state.
  state_->connected_peers.write([](ConnectedPeers& peers) { peers.erase("slow-phone"); });
}

TEST_F(FolderCommandsTest, ActiveTransfersShowTheProgressOfUploadsInProgress) {
  // Feeds one chunk 0 straight into handle_upload_chunk on the daemon's executor, which creates a
  // transfer in state_->transfers without any phone.
  auto chunk = [&](const std::string& id, std::uint64_t size, std::uint64_t total_chunks, std::size_t bytes) {
    Json header = {{"transferId", id}, {"fileName", id + ".bin"},     {"fileSize", size},
                   {"chunkIndex", 0},  {"totalChunks", total_chunks}, {"destinationFolder", share()}};
    std::string frame = build_chunk_frame(header.dump(), std::string(bytes, 'x'));
    std::vector<std::string> roots{share()};
    auto done = boost::asio::co_spawn(runtime_->executor(),
                                      handle_upload_chunk(frame, *state_->transfers, new_upload_owner(), "phone-1", roots, false),
                                      boost::asio::use_future)
                    .get();
    ASSERT_TRUE(done) << done.error();
  };
  EXPECT_EQ(call("get_active_transfers").value_or("error"), "[]");
  // 2,500 of 10,000 bytes received gives progress 0.25.
  chunk("t-quarter", 10'000, 4, 2'500);
  // A declared size of 0 reports progress 0.0.
  chunk("t-unsized", 0, 3, 10);
  EXPECT_EQ(call("get_active_transfers").value_or("error"),
            R"([{"transfer_id":"t-quarter","file_name":"t-quarter.bin","progress":0.25},)"
            R"({"transfer_id":"t-unsized","file_name":"t-unsized.bin","progress":0.0}])");
}

// With the data folder full or read-only: every change holds for the run and is pushed, but
// the pairing's line, the folder commands' replies and the revoke's reply say what was not
// saved; the files keep what they held, and the revoked phone stays refused.
void FolderCommandsTest::expect_failed_saves_reported(Breakage breakage) {
  // The data folder is config.json's parent, and the trusted store's file is expected to fail to
  // save there too.
  const fs::path data = config_path().parent_path();
  const fs::path trusted = state_->trusted_store.file();
  // The 1 MiB tmpfs is mounted before the pairing, so phone-a's pairing is saved onto it while it
  // still has room.
  if (breakage == Breakage::full) testing::mount_small_tmpfs(data, 1 << 20);
  auto phone = paired_phone("phone-a");
  const SecretKey phone_secret = phone->secret_key();
  // These snapshots are taken after the pairing and before the breakage; the end of the test
  // checks that the files still hold exactly this.
  const std::string trusted_before = read_whole_file(trusted).value();
  const std::string config_before = read_whole_file(config_path()).value();
  if (breakage == Breakage::full) {
    testing::fill_up(data);
  } else {
    testing::make_read_only(data);
  }
  const std::string reason = breakage == Breakage::full ? "No space left on device" : "Read-only file system";
  // trust_too also requires the trusted store's path, for the pairing and the revoke, which both
  // save trusted devices.
  auto names_failed_saves = [&](const std::string& text, bool trust_too) {
    EXPECT_THAT(text, ::testing::HasSubstr("Could not save " + config_path().string() + ": "));
    EXPECT_THAT(text, ::testing::HasSubstr(reason));
    if (trust_too) { EXPECT_THAT(text, ::testing::HasSubstr("Could not save " + trusted.string() + ": ")); }
  };

  // The new pairing still succeeds: its printed line says it was paired but not saved, and a
  // warning about the trusted store goes to stderr.
  auto newcomer = connect("new-phone-1");
  ASSERT_TRUE(newcomer->pair(draw_token()));
  const std::string paired = "🔑 Multi-device handshake: [new-phone-1] paired, but not saved: ";
  auto all = lines();
  auto line = std::ranges::find_if(all, [&](const PrintedLine& l) { return l.text.starts_with(paired); });
  ASSERT_NE(line, all.end());
  names_failed_saves(line->text, true);
  EXPECT_TRUE(std::ranges::any_of(all, [&](const PrintedLine& l) {
    return l.to_stderr && l.text.starts_with("⚠️ Could not save " + trusted.string() + ": ");
  }));
  newcomer->close();
  // The newcomer's disconnect is awaited before the folder commands push their configurations.
  ASSERT_TRUE(eventually([&] { return !is_connected("new-phone-1"); }));

  fs::create_directories(root_ / "new");
  const std::vector<std::pair<std::string, Json>> commands = {
      {"add_shared_folder", {{"path", (root_ / "new").string()}}},
      {"remove_shared_folder", {{"path", share()}}},
      {"set_shared_folders", {{"paths", {share()}}}},
      {"set_share_entire_pc", {{"enabled", true}}},
      {"set_share_entire_pc", {{"enabled", false}}},
  };
  // Each command fails with config.json's path first in its error, yet the change is applied in
  // memory and a CONFIG still reaches phone-a.
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name + " " + args.dump());
    auto outcome = call(name, args);
    ASSERT_FALSE(outcome) << *outcome;
    EXPECT_THAT(outcome.error(), ::testing::StartsWith("Could not save " + config_path().string() + ": "));
    names_failed_saves(outcome.error(), false);
    EXPECT_EQ(phone->read_sealed().value("type", ""), "CONFIG") << "the change holds for this run";
  }
  // Only shared_ is left: set_shared_folders put it there, and switching on then off brought it
  // back.
  EXPECT_EQ(get_shared_folders(*state_), std::vector<std::string>{share()});

  // The revoke reports both failed saves, yet the pin is gone in memory, so phone-a's old key is
  // answered with AUTH_CHALLENGE when it reconnects.
  auto revoked = call("revoke_device", {{"deviceId", "phone-a"}});
  ASSERT_FALSE(revoked);
  names_failed_saves(revoked.error(), true);
  EXPECT_FALSE(pinned_key(*state_, "phone-a"));
  phone->close();
  auto again = connect("phone-a");
  again->use_secret_key(phone_secret);
  again->send_handshake();
  EXPECT_EQ(again->read()->payload, R"({"message":"AUTH_CHALLENGE","type":"ERROR"})");

  // No failed save changed the bytes of either file.
  EXPECT_EQ(read_whole_file(trusted).value(), trusted_before);
  EXPECT_EQ(read_whole_file(config_path()).value(), config_before);
}

TEST_F(FolderCommandsTest, OnAFullDataFolderFailedSavesAreReported) {
  // Mounting the tmpfs and making folders read-only both need a private mount namespace; without
  // one the test returns without checking.
  if (!testing::run_in_private_mount_namespace()) return;
  expect_failed_saves_reported(Breakage::full);
}

TEST_F(FolderCommandsTest, OnAReadOnlyDataFolderFailedSavesAreReported) {
  if (!testing::run_in_private_mount_namespace()) return;
  expect_failed_saves_reported(Breakage::read_only);
}

}  // namespace
}  // namespace calvenmoor::testing
