// What a phone reaches over the LAN when a local process swaps files and folders in a shared
// folder for links: what a download or a listing was decided on is what is read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "files/command_protocol.hpp"
#include "files/transfer_bounds.hpp"
#include "lan_fixture.hpp"
#include "support/folder_link_swapper.hpp"

namespace calvenmoor::testing {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file of `chunks` whole chunks of zeros that takes no room.
void make_sparse_file(const fs::path& path, std::uint64_t chunks) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.seekp(static_cast<std::streamoff>(chunks * STREAM_CHUNK_SIZE - 1));
  out.put('\0');
}

void replace_with_link(const fs::path& at, const fs::path& target) {
  fs::remove_all(at);
  fs::create_symlink(target, at);
}

class LanAccessTest : public LanDaemonTest {
 protected:
  void SetUp() override {
    LanDaemonTest::SetUp();
    config_ = root_ / "data" / "Calvenmoor" / "config.json";
    if (!fs::exists(config_)) write_file(config_, R"({"secret_key_b64":"the-secret"})");
    write_file(root_ / "outside" / "private.txt", "private bytes");
  }
  fs::path config_;
};

// A phone holds the connection's four stream turns with big downloads it does not read, then
// asks for a plain file, which waits for a turn; meanwhile a local process swaps that file (or
// its folder) for a link to config.json or to a file outside. When the turn comes nothing of
// it goes out: no FILE_START, no chunk, as for a path outside the roots. The next download
// waits behind it, so once that one arrives, the refused one has had its turn.
TEST_F(LanAccessTest, ADownloadSwappedForALinkWhileItWaitsForItsTurnSendsNothing) {
  struct Case {
    const char* name;
    std::function<void()> swap;
  };
  const std::vector<Case> cases = {
      {"file for a link to config.json", [&] { replace_with_link(shared_ / "docs/innocent.txt", config_); }},
      {"file for a link outside",
       [&] { replace_with_link(shared_ / "docs/innocent.txt", root_ / "outside/private.txt"); }},
      {"folder for a link outside", [&] {
         fs::rename(root_ / "outside/private.txt", root_ / "outside/innocent.txt");
         replace_with_link(shared_ / "docs", root_ / "outside");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device_id = "phone-" + std::to_string(&c - cases.data());
    auto phone = paired_phone(device_id);
    write_file(shared_ / "docs/innocent.txt", "innocent bytes");
    write_file(shared_ / "after.txt", "after bytes");
    for (std::size_t i = 0; i < STREAMS_RUNNING_PER_CONNECTION; ++i) {
      make_sparse_file(shared_ / ("big" + std::to_string(i) + ".bin"), 512);
      phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "big" + std::to_string(i) + ".bin"}});
    }
    // Every big stream has started (its FILE_START shows) and holds its turn.
    std::map<std::string, std::string> names;  // transfer id -> file name
    while (names.size() < STREAMS_RUNNING_PER_CONNECTION) {
      Json message = phone->read_sealed();
      if (message.at("type") == "FILE_START") names[message.at("transferId")] = message.at("fileName");
    }
    phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "docs/innocent.txt"}});
    ASSERT_TRUE(wait_for_line("🔐 [Decrypted] DOWNLOAD_FILE: '" + (shared_ / "docs/innocent.txt").string() +
                              "' is allowed."));
    c.swap();
    phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "after.txt"}});
    ASSERT_TRUE(wait_for_line("🔐 [Decrypted] DOWNLOAD_FILE: '" + (shared_ / "after.txt").string() + "' is allowed."));
    // One big stream stops at its next read, which frees one turn: first for the swapped
    // download, then for after.txt.
    fs::resize_file(shared_ / "big0.bin", 0);
    std::string after_id;
    bool after_arrived = false;
    for (int read = 0; read < 5000 && !after_arrived; ++read) {
      Json message = phone->read_sealed();
      const std::string type = message.at("type");
      if (type == "FILE_START") {
        ASSERT_EQ(message.at("fileName"), "after.txt") << message.dump();
        after_id = message.at("transferId");
        names[after_id] = "after.txt";
        continue;
      }
      ASSERT_EQ(type, "FILE_CHUNK");
      const std::string id = message.at("transferId");
      ASSERT_TRUE(names.contains(id)) << "a chunk of a transfer never announced";
      if (id == after_id) {
        EXPECT_EQ(phone->open(message.at("nonce").get<std::string>(), message.at("data").get<std::string>()),
                  "after bytes");
        after_arrived = true;
      }
    }
    EXPECT_TRUE(after_arrived);
    phone->close();
    ASSERT_TRUE(eventually([&] { return !is_connected(device_id); }));
    fs::remove_all(shared_ / "docs");
    if (fs::exists(root_ / "outside/innocent.txt")) fs::rename(root_ / "outside/innocent.txt", root_ / "outside/private.txt");
  }
}

// A local process keeps swapping a folder in the root for a link to a folder outside while a
// phone downloads a file in it and lists it: nothing from outside arrives.
TEST_F(LanAccessTest, AFolderSwappedForALinkOutsideAgainAndAgainLeaksNothing) {
  auto phone = paired_phone("phone-a");
  write_file(shared_ / "racedir/hostname", "inside");
  write_file(root_ / "outside/hostname", "OUTSIDE");
  write_file(root_ / "outside/outside-only", "o");
  testing::FolderLinkSwapper swapper(shared_ / "racedir", root_ / "outside");
  // Replies and streams run beside each other, so each message is checked as it comes.
  auto check = [&](const Json& message, int round) {
    if (message.contains("status") && message.at("status") == "SUCCESS") {
      for (const auto& entry : message.at("files")) EXPECT_NE(entry.at("name"), "outside-only") << round;
    }
    if (message.value("type", "") == "FILE_CHUNK") {
      EXPECT_EQ(phone->open(message.at("nonce").get<std::string>(), message.at("data").get<std::string>()), "inside")
          << round;
    }
  };
  for (int round = 0; round < 300 && !HasFailure(); ++round) {
    phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "racedir/hostname"}});
    phone->send_command({{"action", "READ_DIR"}, {"path", "racedir"}});
    for (;;) {
      const Json message = phone->read_sealed();
      check(message, round);
      if (message.contains("status")) break;
    }
  }
  swapper.stop();
  // What is still on its way.
  phone->send_text(R"({"type":"PING"})");
  for (;;) {
    auto message = phone->read();
    ASSERT_TRUE(message);
    if (message->payload == R"({"type":"PONG"})") break;
    check(phone->open_envelope(message->payload), -1);
  }
}

}  // namespace
}  // namespace calvenmoor::testing
