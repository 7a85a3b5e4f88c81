/*
 * Tests for loading, repairing and saving the settings file that holds the device identity, and
 * for naming new devices and writing a running state back to disk. The ConfigFile fixture points
 * XDG_DATA_HOME at a fresh temporary folder and sets HOSTNAME to pc, so config_path() lands inside
 * that folder and new device ids start with pc-. Each test writes raw text with write(), calls
 * load_or_create_config, build_crypto_state, save_config or persist_state, then checks the file
 * through read(). Lines sent to stderr are caught with set_print_observer, which each test clears
 * again before it makes its checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>

#include "app/startup.hpp"
#include "identity/base64.hpp"
#include "identity/config.hpp"
#include "identity/crypto_state.hpp"
#include "identity/keys.hpp"
#include "identity/settings_file.hpp"
#include "support/as_other_user.hpp"
#include "support/private_mount.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"
#include "platform/atomic_file.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

using testing::AsOtherUser;

class ConfigFile : public ::testing::Test {
 protected:
  // Both variables are set before any test body runs, so every config_path() call resolves inside
  // this test's own empty folder; env is declared after data, so it is destroyed first.
  void SetUp() override { env.set("XDG_DATA_HOME", data.path().string()).set("HOSTNAME", "pc"); }

  // Creates the parent folders because a fresh data folder has none, and writes in binary mode so
  // \r\n and stray bytes reach the file unchanged.
  void write(const std::string& text) {
    std::filesystem::create_directories(config_path().parent_path());
    std::ofstream(config_path(), std::ios::binary) << text;
  }
  // value() throws when the file is missing or unreadable, which fails the test.
  std::string read() { return read_whole_file(config_path()).value(); }

  TempDir data;
  ScopedEnv env;
};

// A well-formed base64 key text, used wherever a valid secret or peer key is needed.
constexpr const char* kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Builds one-line config JSON with every field filled in; peers and entire are pasted in raw, so
// callers can inject a wrong JSON type. For example, valid_text("{}", R"("true")") gives
// "share_entire_pc":"true", a string where a boolean belongs.
std::string valid_text(const std::string& peers = "{}", const std::string& entire = "false") {
  return std::string(R"({"device_id":"old-abcd","secret_key_b64":")") + kKey +
         R"(","shared_folders":["/srv/a"],"share_entire_pc":)" + entire + R"(,"peers":)" + peers + "}";
}

// The files in the data folder whose names begin with `prefix`.
std::vector<std::filesystem::path> files_named(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  // Only the file name is compared, so the prefix config.json.damaged- matches kept copies but
  // never config.json itself.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

// For each bad input, build_crypto_state must still succeed. The bad path is renamed to one
// config.json.damaged-* entry, exactly one stderr line names both paths, and a fresh identity with
// no peers is saved in its place.
TEST_F(ConfigFile, UnusableFilesAreKeptAsideWithALineAndANewIdentityIsSaved) {
  ASSERT_GE(sodium_init(), 0);
  // Valid base64 that decodes to 31 bytes, so only the key-length check can reject it.
  const std::string key31 = base64_encode(std::string(31, 'k'));
  std::string truncated = valid_text();
  // Dropping the last three characters removes "{}}", so the text ends right after "peers":.
  truncated.resize(truncated.size() - 3);
  // Each case either writes the text, or makes something else at the path.
  struct Case {
    std::string name;
    std::string text;
    std::function<void(const std::filesystem::path&)> make = nullptr;
    bool as_other_user = false;  // read by a user without the root's rights
  };
  // Replaces the first occurrence of from; from must occur in text.
  auto with = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each case fails the loader in a different way: broken or extra JSON, wrong value types, a
  // missing or repeated key, bad UTF-8, bad key text or length, excess size, a mode that blocks
  // reading, or a path that is not a plain file.
  const std::vector<Case> cases = {
      {"truncated", truncated},
      {"empty", ""},
      {"not JSON", "not json"},
      {"byte-order mark", "\xEF\xBB\xBF" + valid_text()},
      {"text after the object", valid_text() + "x"},
      {"a second object", valid_text() + "{}"},
      {"a number among the peers", valid_text(R"({"p":5})")},
      {"peers as a list", valid_text(R"(["p"])")},
      {"flag as a string", valid_text("{}", R"("true")")},
      {"folders as a string", with(valid_text(), R"(["/srv/a"])", R"("/srv/a")")},
      {"folders holding a number", with(valid_text(), R"(["/srv/a"])", "[1]")},
      {"no peers", R"({"device_id":"old-abcd","secret_key_b64":"k","shared_folders":[],"share_entire_pc":false})"},
      {"a key twice",
       R"({"device_id":"old-abcd","device_id":"x","secret_key_b64":"k","shared_folders":[],"share_entire_pc":false,"peers":{}})"},
      {"a number as device id", R"({"device_id":7,"secret_key_b64":"k","shared_folders":[],"share_entire_pc":false,"peers":{}})"},
      {"a list", R"(["old-abcd"])"},
      {"not UTF-8",
       "{\"device_id\":\"old-\xFF\",\"secret_key_b64\":\"k\",\"shared_folders\":[],\"share_entire_pc\":false,\"peers\":{}}"},
      {"secret key not base64", with(valid_text(), kKey, "not base64!")},
      {"secret key of 31 bytes", with(valid_text(), kKey, key31)},
      {"larger than a settings file", valid_text() + std::string(kMaxSettingsFileSize, ' ')},
      {"unreadable (mode 000)", valid_text(), [](const auto& path) { ::chmod(path.c_str(), 0); }, true},
      {"a folder", "", [](const auto& path) { std::filesystem::create_directory(path); }},
      {"a FIFO", "", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a link to /dev/zero", "", [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); }},
      {"a link to nothing", "", [](const auto& path) { std::filesystem::create_symlink("missing.json", path); }},
  };
  // The folder is wiped and recreated for each case, so damaged- copies left by earlier cases are
  // not counted again.
  const auto folder = config_path().parent_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    if (c.make) {
      // Only the mode-000 case writes text before make runs; the folder, FIFO and link cases build
      // the path from nothing.
      if (!c.text.empty()) write(c.text);
      c.make(config_path());
    } else {
      write(c.text);
    }
    std::vector<std::string> errors;
    // Only stderr lines are kept; start-up output on stdout is swallowed by CaptureStdout.
    set_print_observer([&](bool to_stderr, std::string_view line) {
      if (to_stderr) errors.emplace_back(line);
    });
    std::expected<std::shared_ptr<CryptoState>, std::string> state;
    ::testing::internal::CaptureStdout();
    {
      // Lives only inside the braces, so it ends before the checks below run.
      std::optional<AsOtherUser> other;
      if (c.as_other_user) {
        // The other user may reach the folder and move and create files in it: only the
        // file's own mode keeps it out.
        std::filesystem::permissions(data.path(), std::filesystem::perms(0755));
        std::filesystem::permissions(folder, std::filesystem::perms::all);
        other.emplace();
      }
      state = build_crypto_state();
    }
    ::testing::internal::GetCapturedStdout();
    set_print_observer({});

    // Start-up must succeed in every case; on failure the returned error is printed.
    ASSERT_TRUE(state) << state.error();
    // The new id follows HOSTNAME=pc from SetUp, for example pc-x7k2, and is never the loaded
    // old-abcd.
    EXPECT_THAT((*state)->device_id, ::testing::MatchesRegex("pc-[a-z0-9]{4}"));
    const auto kept = files_named(folder, "config.json.damaged-");
    // Exactly one kept entry shows the bad path was moved aside once.
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::HasSubstr(config_path().string()));
    EXPECT_THAT(errors[0], ::testing::HasSubstr("kept it as " + kept[0].string()));
    // symlink_status does not follow links. Among made paths, only the mode-000 file was a regular
    // file, so folders, FIFOs and links are kept as they were and a kept link is still a link.
    if (c.make) {
      EXPECT_EQ(std::filesystem::symlink_status(kept[0]).type() == std::filesystem::file_type::regular,
                c.as_other_user);
    }
    // Bytes are compared only where written text can be read back: the plain-text cases and the
    // mode-000 file.
    if (!c.make || c.as_other_user) { EXPECT_EQ(testing::read_file(kept[0]), c.text) << "the old bytes are kept"; }
    // The replacement file must parse cleanly, hold the new device id and have an empty peer map.
    auto saved = parse_saved_config(read());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->device_id, (*state)->device_id) << "the new identity is saved";
    EXPECT_TRUE(saved->peers.empty());
  }
}

// When the folder refuses a rename, the bad file stays byte for byte as it was. No identity is
// saved, and the returned error carries the path and the system's reason.
TEST_F(ConfigFile, AFileThatCannotBeMovedAsideIsLeftUntouchedAndStartUpFails) {
  // Returns early, and so passes, when no private mount namespace is available to make the folder
  // read-only.
  if (!testing::run_in_private_mount_namespace()) return;
  ASSERT_GE(sodium_init(), 0);
  write("not json");
  // On a read-only mount the rename fails, and the system message "Read-only file system" must
  // show up in the error.
  testing::make_read_only(config_path().parent_path());
  std::vector<std::string> errors;
  set_print_observer([&](bool to_stderr, std::string_view line) {
    if (to_stderr) errors.emplace_back(line);
  });
  auto state = build_crypto_state();
  set_print_observer({});
  ASSERT_FALSE(state);
  EXPECT_THAT(state.error(), ::testing::HasSubstr(config_path().string()));
  EXPECT_THAT(state.error(), ::testing::HasSubstr("Read-only file system"));
  EXPECT_EQ(read(), "not json");
  EXPECT_TRUE(errors.empty()) << "no new identity, so no failed save";
}

// Unlike build_crypto_state above, load_or_create_config still returns a new identity when saving
// fails. It prints one warning line that begins with the full path, followed by the system's
// reason after ": ".
TEST_F(ConfigFile, ANewIdentityThatCannotBeSavedIsPrintedAndHoldsForTheRun) {
  if (!testing::run_in_private_mount_namespace()) return;
  std::filesystem::create_directories(config_path().parent_path());
  testing::make_read_only(config_path().parent_path());
  std::vector<std::string> errors;
  set_print_observer([&](bool to_stderr, std::string_view line) {
    if (to_stderr) errors.emplace_back(line);
  });
  auto config = load_or_create_config();
  set_print_observer({});
  ASSERT_TRUE(config) << config.error();
  EXPECT_THAT(config->device_id, ::testing::MatchesRegex("pc-[a-z0-9]{4}"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("⚠️ Could not save " + config_path().string() + ": "));
  EXPECT_THAT(errors[0], ::testing::HasSubstr("Read-only file system"));
}

// The second call must load the file the first call saved, so equal results show that saved text
// round-trips.
TEST_F(ConfigFile, MissingFileGetsANewIdentityThatLoadsAgain) {
  SavedConfig first = load_or_create_config().value();
  SavedConfig second = load_or_create_config().value();
  EXPECT_EQ(first, second);
}

TEST_F(ConfigFile, ExtraKeysAndTrailingWhiteSpaceAreAccepted) {
  // insert(1, ...) puts the unknown key right after the opening brace. Leading white space,
  // trailing white space and the peer listed twice must all be accepted.
  write(" \r\n" + valid_text(R"({"a":"x","a":"y"})").insert(1, R"("public_key_b64":"zzz",)") + " \t\r\n");
  SavedConfig config = load_or_create_config().value();
  EXPECT_EQ(config.device_id, "old-abcd");
  EXPECT_EQ(config.peers, (std::map<std::string, std::string>{{"a", "y"}})) << "later duplicate peer wins";
  ASSERT_TRUE(save_config(config));
  // Saving writes only the fields it knows, so the unknown key is dropped.
  EXPECT_EQ(read().find("public_key_b64"), std::string::npos);
}

TEST_F(ConfigFile, EmptyFolderListIsFilledWithTheDefaultsAndSaved) {
  std::string text = valid_text();
  // 10 is the length of ["/srv/a"], so the folder list becomes [].
  text.replace(text.find(R"(["/srv/a"])"), 10, "[]");
  write(text);
  SavedConfig config = load_or_create_config().value();
  EXPECT_EQ(config.device_id, "old-abcd");
  EXPECT_EQ(config.shared_folders, default_shared_folders());
  // The defaults are written back at once, exactly as config_text renders them.
  EXPECT_EQ(read(), config_text(config));
}

// Pins the pretty form: two-space indent, fields in a fixed order, an empty list or map on one
// line, non-ASCII text kept as is, backslashes doubled and slashes left alone.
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

// After starting at mode 0644, a save must leave mode 0600 and a new inode, and config.json must
// be the folder's only entry.
TEST_F(ConfigFile, SavesAtomicallyWithOwnerOnlyMode) {
  write(valid_text());
  ::chmod(config_path().c_str(), 0644);
  struct stat before {};
  ::stat(config_path().c_str(), &before);
  ASSERT_TRUE(save_config(SavedConfig{"pc-1234", kKey, {"/x"}, false, {}}));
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

// Only names made of .config.json. or .trusted_devices.json. plus exactly six letters or digits
// are removed. Wrong length, other characters, a missing leading dot or another base name keep a
// file.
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
  // Folders and links with an otherwise matching name are kept.
  std::filesystem::create_directory(folder / ".config.json.folder");
  std::filesystem::create_symlink(folder / "notes.txt", folder / ".config.json.link01");

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(build_crypto_state());
  ::testing::internal::GetCapturedStdout();

  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
  std::ranges::sort(left);
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {".config.json.folder", ".config.json.link01", "config.json"});
  std::ranges::sort(expected);
  EXPECT_EQ(left, expected);
}

// HOSTNAME wins whenever it is set, even to an empty value. COMPUTERNAME comes next, then desktop.
// A HOSTNAME that is not UTF-8 falls through to COMPUTERNAME, and every name gets a dash and four
// lowercase letters or digits.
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
    // Each variable is either set from the case or removed, so a value left in the real
    // environment cannot leak in.
    c.hostname ? env.set("HOSTNAME", *c.hostname) : env.unset("HOSTNAME");
    c.computername ? env.set("COMPUTERNAME", *c.computername) : env.unset("COMPUTERNAME");
    EXPECT_THAT(create_new_identity().device_id, ::testing::MatchesRegex(c.pattern));
  }
}

// persist_state must write the state's secret key, peer keys, folder list in order and flag, and
// they must decode back to the same values.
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
  ASSERT_TRUE(persist_state(*state));
  SavedConfig saved = parse_saved_config(read()).value();
  EXPECT_EQ(saved.device_id, "pc-1234");
  EXPECT_EQ(decode_key(saved.secret_key_b64).value(), secret);
  EXPECT_EQ(saved.shared_folders, (std::vector<std::string>{"/srv/a", "/srv/b"}));
  EXPECT_TRUE(saved.share_entire_pc);
  EXPECT_EQ(decode_key(saved.peers.at("phone")).value(), phone);
}

}  // namespace
}  // namespace calvenmoor
