#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>

#include "app/startup.hpp"
#include "identity/base64.hpp"
#include "identity/config.hpp"
#include "identity/crypto_state.hpp"
#include "identity/keys.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"
#include "platform/atomic_file.hpp"

namespace calvenmoor {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { env.set("XDG_DATA_HOME", data.path().string()).set("HOSTNAME", "pc"); }

  void write(const std::string& text) {
    std::filesystem::create_directories(config_path().parent_path());
    std::ofstream(config_path(), std::ios::binary) << text;
  }
  std::string read() { return read_whole_file(config_path()).value(); }

  TempDir data;
  ScopedEnv env;
};

constexpr const char* kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

std::string valid_text(const std::string& peers = "{}", const std::string& entire = "false") {
  return std::string(R"({"device_id":"old-abcd","secret_key_b64":")") + kKey +
         R"(","shared_folders":["/srv/a"],"share_entire_pc":)" + entire + R"(,"peers":)" + peers + "}";
}

TEST_F(ConfigFile, MalformedFilesGetANewIdentity) {
  const std::string cases[] = {
      "",
      "not json",
      "\xEF\xBB\xBF" + valid_text(),
      valid_text() + "x",
      valid_text() + "{}",
      valid_text(R"({"p":5})"),
      valid_text("{}", R"("true")"),
      R"({"device_id":"old-abcd","secret_key_b64":"k","shared_folders":[],"share_entire_pc":false})",
      R"({"device_id":"old-abcd","device_id":"x","secret_key_b64":"k","shared_folders":[],"share_entire_pc":false,"peers":{}})",
      R"({"device_id":"old-abcd","secret_key_b64":"k","shared_folders":[1],"share_entire_pc":false,"peers":{}})",
      R"({"device_id":7,"secret_key_b64":"k","shared_folders":[],"share_entire_pc":false,"peers":{}})",
      R"(["old-abcd"])",
      "{\"device_id\":\"old-\xFF\",\"secret_key_b64\":\"k\",\"shared_folders\":[],\"share_entire_pc\":false,\"peers\":{}}",
  };
  for (const auto& text : cases) {
    write(text);
    SavedConfig config = load_or_create_config();
    EXPECT_THAT(config.device_id, ::testing::MatchesRegex("pc-[a-z0-9]{4}")) << text;
    EXPECT_EQ(config.secret_key_b64.size(), 44u);
    EXPECT_TRUE(decode_key(config.secret_key_b64));
    EXPECT_EQ(config.shared_folders, default_shared_folders());
    EXPECT_TRUE(config.peers.empty());
    EXPECT_EQ(parse_saved_config(read()), config) << "the new identity is saved over the old file";
  }
}

TEST_F(ConfigFile, MissingFileGetsANewIdentityThatLoadsAgain) {
  SavedConfig first = load_or_create_config();
  SavedConfig second = load_or_create_config();
  EXPECT_EQ(first, second);
}

TEST_F(ConfigFile, ExtraKeysAndTrailingWhiteSpaceAreAccepted) {
  write(" \r\n" + valid_text(R"({"a":"x","a":"y"})").insert(1, R"("public_key_b64":"zzz",)") + " \t\r\n");
  SavedConfig config = load_or_create_config();
  EXPECT_EQ(config.device_id, "old-abcd");
  EXPECT_EQ(config.peers, (std::map<std::string, std::string>{{"a", "y"}})) << "later duplicate peer wins";
  save_config(config);
  EXPECT_EQ(read().find("public_key_b64"), std::string::npos);
}

TEST_F(ConfigFile, EmptyFolderListIsFilledWithTheDefaultsAndSaved) {
  std::string text = valid_text();
  text.replace(text.find(R"(["/srv/a"])"), 10, "[]");
  write(text);
  SavedConfig config = load_or_create_config();
  EXPECT_EQ(config.device_id, "old-abcd");
  EXPECT_EQ(config.shared_folders, default_shared_folders());
  EXPECT_EQ(read(), config_text(config));
}

TEST_F(ConfigFile, PrettyTextIsExact) {
  SavedConfig config{"pc-1234", kKey, {}, false, {}};
  EXPECT_EQ(config_text(config),
            "{\n  \"device_id\": \"pc-1234\",\n  \"secret_key_b64\": \"" + std::string(kKey) +
                "\",\n  \"shared_folders\": [],\n  \"share_entire_pc\": false,\n  \"peers\": {}\n}");
  config.shared_folders = {"/home/zoë/Été", "C:\\Users\\a/b"};
  config.share_entire_pc = true;
  config.peers = {{"phone-1", kKey}};
  EXPECT_EQ(config_text(config), "{\n  \"device_id\": \"pc-1234\",\n  \"secret_key_b64\": \"" + std::string(kKey) +
                                     "\",\n  \"shared_folders\": [\n    \"/home/zoë/Été\",\n"
                                     "    \"C:\\\\Users\\\\a/b\"\n  ],\n  \"share_entire_pc\": true,\n"
                                     "  \"peers\": {\n    \"phone-1\": \"" +
                                     std::string(kKey) + "\"\n  }\n}");
}

TEST_F(ConfigFile, SavesAtomicallyWithOwnerOnlyMode) {
  write(valid_text());
  ::chmod(config_path().c_str(), 0644);
  struct stat before {};
  ::stat(config_path().c_str(), &before);
  save_config(SavedConfig{"pc-1234", kKey, {"/x"}, false, {}});
  struct stat after {};
  ::stat(config_path().c_str(), &after);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by rename, not rewritten in place";
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(config_path().parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "no temporary file left behind";
}

TEST_F(ConfigFile, StartRemovesOnlyLeftoverTemporaryCopies) {
  // What saves cut short by a killed process leave, beside files the program does not own.
  ASSERT_GE(sodium_init(), 0);
  write(valid_text());
  const auto folder = config_path().parent_path();
  const std::vector<std::string> leftovers = {".config.json.a1B2c3", ".config.json.XXXXXX",
                                              ".trusted_devices.json.Zz9yY8"};
  const std::vector<std::string> kept = {".config.json.abc",      ".config.json.abcdefg", ".config.json.ab-cd.",
                                         "config.json.a1B2c3",    ".config.jsonXa1B2c3",  ".other.json.a1B2c3",
                                         ".trusted_devices.json.", "notes.txt"};
  for (const auto& name : leftovers) std::ofstream(folder / name) << "secret";
  for (const auto& name : kept) std::ofstream(folder / name) << "mine";
  std::filesystem::create_directory(folder / ".config.json.folder");
  std::filesystem::create_symlink(folder / "notes.txt", folder / ".config.json.link01");

  ::testing::internal::CaptureStdout();
  build_crypto_state();
  ::testing::internal::GetCapturedStdout();

  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
  std::ranges::sort(left);
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {".config.json.folder", ".config.json.link01", "config.json"});
  std::ranges::sort(expected);
  EXPECT_EQ(left, expected);
}

TEST(DeviceName, FollowsHostnameThenComputernameThenDesktop) {
  struct Case {
    std::optional<std::string> hostname, computername;
    std::string pattern;
  };
  const Case cases[] = {
      {"laptop", "OTHER", "laptop-[a-z0-9]{4}"},
      {"", "OTHER", "-[a-z0-9]{4}"},
      {std::nullopt, "DESKTOP-1", "DESKTOP-1-[a-z0-9]{4}"},
      {std::nullopt, std::nullopt, "desktop-[a-z0-9]{4}"},
      {"\xFF", "win", "win-[a-z0-9]{4}"},
  };
  TempDir data;
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("XDG_DATA_HOME", data.path().string());
    c.hostname ? env.set("HOSTNAME", *c.hostname) : env.unset("HOSTNAME");
    c.computername ? env.set("COMPUTERNAME", *c.computername) : env.unset("COMPUTERNAME");
    EXPECT_THAT(create_new_identity().device_id, ::testing::MatchesRegex(c.pattern));
  }
}

TEST_F(ConfigFile, PersistStateWritesWhatTheStateHolds) {
  SecretKey secret{};
  secret[0] = 0xF8;  // stored as loaded, not clamped
  PublicKey phone{};
  phone[5] = 9;
  auto state = make_test_state({.device_id = "pc-1234",
                                .session_pin = "000001",
                                .secret_key = secret,
                                .trusted_file = data / "t.json",
                                .peers = {{"phone", phone}},
                                .shared_folders = {"/srv/a", "/srv/b"},
                                .share_entire_pc = true});
  persist_state(*state);
  SavedConfig saved = parse_saved_config(read()).value();
  EXPECT_EQ(saved.device_id, "pc-1234");
  EXPECT_EQ(decode_key(saved.secret_key_b64).value(), secret);
  EXPECT_EQ(saved.shared_folders, (std::vector<std::string>{"/srv/a", "/srv/b"}));
  EXPECT_TRUE(saved.share_entire_pc);
  EXPECT_EQ(decode_key(saved.peers.at("phone")).value(), phone);
}

}  // namespace
}  // namespace calvenmoor
