// The UI command table as the shell drives it: reply forms, argument errors, not-found,
// and the immediate bodies against a state in a temporary data folder.
#include "app/ui_commands.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <set>

#include "files/transfer_registry.hpp"
#include "identity/base64.hpp"
#include "identity/config.hpp"
#include "identity/trusted_devices.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"
#include "support/ui_call.hpp"
#include "platform/atomic_file.hpp"
#include "util/runtime.hpp"

namespace calvenmoor {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<std::string, std::string>;

// Each test gets its own temporary root with a share subfolder, a state holding a fixed session
// pin and a new random secret key, that state registered with managed_, and a runtime for running
// task commands.
class UiCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A negative return means libsodium failed to start, and randombytes_buf below must not run.
    ASSERT_GE(sodium_init(), 0);
    root_ = temp_.path();
    fs::create_directories(root_ / "share");
    // XDG_DATA_HOME is the standard data-folder variable; pointing it inside the root keeps files
    // the commands save in this test's folder.
    env_.set("XDG_DATA_HOME", (root_ / "data").string());
    SecretKey secret{};
    randombytes_buf(secret.data(), secret.size());
    // The pin "004217" and the single share root are the values that the reply tests below expect
    // back.
    state_ =
        make_test_state({.session_pin = "004217", .secret_key = secret, .shared_folders = {root_ / "share"}});
    // Registration can fail, for instance when a value of this type is already managed (see 354).
    ASSERT_TRUE(managed_.manage(state_));
    auto runtime = ProgramRuntime::create(1);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
  }
  void TearDown() override { runtime_.reset(); }

  // Arguments default to an empty object and the state to the fixture's managed_; passing another
  // state lets a test try an unmanaged one.
  Outcome call(const std::string& name, Json args = Json::object(),
               const shell::ManagedState* state = nullptr) {
    return testing::call_ui_command(name, std::move(args), state ? *state : managed_, runtime_->executor());
  }

  testing::TempDir temp_;
  testing::ScopedEnv env_;
  fs::path root_;
  // Shared with managed_, so tests can seed the state directly and see what a command changed.
  std::shared_ptr<CryptoState> state_;
  shell::ManagedState managed_;
  std::unique_ptr<ProgramRuntime> runtime_;
};

TEST_F(UiCommandsTest, TableHoldsTheTwelveCommandsWithTheirKinds) {
  std::vector<std::string> immediate, tasks;
  for (const auto& entry : ui_command_table()) {
    (entry.kind() == UiCommandKind::immediate ? immediate : tasks).emplace_back(entry.name);
  }
  EXPECT_EQ(immediate,
            (std::vector<std::string>{"get_session_pin", "get_pairing_qr", "get_peers", "revoke_device",
                                      "get_shared_folders", "get_share_entire_pc", "get_app_version"}));
  EXPECT_EQ(tasks,
            (std::vector<std::string>{"add_shared_folder", "remove_shared_folder", "set_shared_folders",
                                      "set_share_entire_pc", "get_active_transfers"}));
}

TEST_F(UiCommandsTest, EveryNameFindsItsOwnEntryAndNoOther) {
  for (const auto& entry : ui_command_table()) {
    EXPECT_EQ(find_ui_command(entry.name), &entry) << entry.name;
  }
  // Lookup is exact: a different case, a trailing space, a prefix or an empty name finds nothing.
  for (std::string_view name : {"send_files", "Get_Peers", "get_peers ", "get_peer", ""}) {
    EXPECT_EQ(find_ui_command(name), nullptr) << name;
  }
}

TEST_F(UiCommandsTest, EveryCommandAnswersItsReplyForm) {
  const std::string share = (root_ / "share").string();
  struct Case {
    std::string name;
    Json args;
    std::string reply;
  };
  // Replies are JSON text: the version is a quoted string, setters and revoke answer "null", and
  // list queries answer arrays.
  const Case cases[] = {
      {"get_app_version", Json::object(), R"("v1.0.0")"},
      {"get_session_pin", Json::object(), R"({"pin":"004217","trustedDevices":[]})"},
      {"get_peers", Json::object(), "[]"},
      {"get_shared_folders", Json::object(), Json::array({share}).dump()},
      {"get_share_entire_pc", Json::object(), "false"},
      {"revoke_device", {{"deviceId", "nobody"}}, "null"},
      {"get_active_transfers", Json::object(), "[]"},
      {"add_shared_folder", {{"path", share}}, Json::array({share}).dump()},
      {"remove_shared_folder", {{"path", "/not/a/root"}}, Json::array({share}).dump()},
      {"set_shared_folders", {{"paths", {share}}}, "null"},
      {"set_share_entire_pc", {{"enabled", false}}, "null"},
  };
  for (const auto& c : cases) {
    auto outcome = call(c.name, c.args);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_EQ(*outcome, c.reply) << c.name;
  }
  // Every command of the table is pinned here, each once (the pairing QR below).
  std::multiset<std::string> pinned{"get_pairing_qr"}, table;
  for (const auto& c : cases) pinned.insert(c.name);
  for (const auto& entry : ui_command_table()) table.emplace(entry.name);
  // Multisets catch a command pinned twice or left out, which plain membership would miss.
  EXPECT_EQ(pinned, table);
  auto qr = call("get_pairing_qr");
  ASSERT_TRUE(qr) << qr.error();
  Json parsed = Json::parse(*qr);
  // The QR reply is an object with exactly two keys, one of them an SVG image.
  EXPECT_EQ(parsed.size(), 2u);
  EXPECT_NE(parsed.at("qrSvg").get<std::string>().find("<svg"), std::string::npos);
  EXPECT_EQ(qr->find(R"({"fingerprint":)"), 0u);  // generic object: keys in alphabetical order
  // Asking for the QR leaves a pairing token in the shared state.
  EXPECT_TRUE(state_->pairing_token.read([](const auto& token) { return token.has_value(); }));
}

TEST_F(UiCommandsTest, ArgumentErrorsNameTheKeyAndTheCommandAndRunNoBody) {
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  // Each message names the key and the command; type errors also quote the offending value and the
  // expected type.
  const Case cases[] = {
      {"revoke_device", Json::object(),
       "invalid args `deviceId` for command `revoke_device`: command revoke_device missing required key "
       "deviceId"},
      {"revoke_device",
       {{"deviceId", 5}},
       "invalid args `deviceId` for command `revoke_device`: invalid type: integer `5`, expected a string"},
      {"add_shared_folder",
       {{"folder", "/tmp"}},
       "invalid args `path` for command `add_shared_folder`: command add_shared_folder missing required key "
       "path"},
      {"remove_shared_folder",
       {{"path", nullptr}},
       "invalid args `path` for command `remove_shared_folder`: invalid type: null, expected a string"},
      {"set_shared_folders",
       {{"paths", "/tmp"}},
       "invalid args `paths` for command `set_shared_folders`: invalid type: string \"/tmp\", expected a "
       "sequence"},
      {"set_shared_folders",
       {{"paths", {"/tmp", true}}},
       "invalid args `paths` for command `set_shared_folders`: invalid type: boolean `true`, expected a "
       "string"},
      {"set_share_entire_pc",
       {{"enabled", "yes"}},
       "invalid args `enabled` for command `set_share_entire_pc`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"set_share_entire_pc", Json::object(),
       "invalid args `enabled` for command `set_share_entire_pc`: command set_share_entire_pc missing "
       "required key "
       "enabled"},
  };
  const PublicKey key{7};
  // The seeded peer would be gone if revoke_device's body had run; 331 checks that it is still
  // there.
  state_->peers.write([&](PeerMap& peers) { peers["phone"] = key; });
  const auto roots_before = state_->shared_folders.copy();
  for (const auto& c : cases) {
    auto outcome = call(c.name, c.args);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.error);
  }
  EXPECT_EQ(state_->peers.copy().count("phone"), 1u);
  // Shared roots and the whole-PC flag are also unchanged, so no setter body ran either.
  EXPECT_EQ(state_->shared_folders.copy(), roots_before);
  EXPECT_FALSE(state_->share_entire_pc.copy());
}

TEST_F(UiCommandsTest, NamesOutsideTheTableAreNotFound) {
  for (std::string name : {"send_files", "Get_Peers", "get_peers ", ""}) {
    // The arguments are irrelevant: an unknown name fails before they are looked at.
    auto outcome = call(name, {{"paths", Json::array()}});
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(outcome.error(), "Command " + name + " not found");
  }
}

TEST_F(UiCommandsTest, CommandsWithoutManagedStateFailButTheVersionNeedsNone) {
  // Holds no managed value, so commands that need the state fail with an error naming the field
  // and the command.
  shell::ManagedState empty;
  auto peers = call("get_peers", Json::object(), &empty);
  ASSERT_FALSE(peers);
  EXPECT_EQ(peers.error(),
            "state not managed for field `state` on command `get_peers`. You must call `.manage()` before "
            "using this "
            "command");
  EXPECT_FALSE(call("add_shared_folder", {{"path", "/"}}, &empty));
  // The version command reads no state and still answers.
  EXPECT_EQ(call("get_app_version", Json::object(), &empty).value_or(""), R"("v1.0.0")");
  // A second value of the same type is refused, and the message contains "already managed".
  auto again = managed_.manage(state_);  // one value per type
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("already managed"), std::string::npos);
}

TEST_F(UiCommandsTest, SessionPinReadsTrustedDevicesAtEveryCall) {
  // The device is added after the state was built, so the reply shows the store is read at the
  // call itself.
  add_trusted_device(state_->trusted_store, "phone-a",
                     std::chrono::system_clock::time_point(std::chrono::seconds(1700)));
  EXPECT_EQ(call("get_session_pin").value_or(""),
            R"({"pin":"004217","trustedDevices":[{"device_id":"phone-a","paired_at":1700}]})");
}

TEST_F(UiCommandsTest, PeersAreListedInDeclaredFieldOrder) {
  PublicKey key{};
  key.fill(0x11);
  state_->peers.write([&](PeerMap& peers) { peers["env-peer"] = key; });
  // The key is encoded with encode_key and listed after device_id.
  EXPECT_EQ(call("get_peers").value_or(""),
            R"([{"device_id":"env-peer","public_key_b64":")" + encode_key(key) + R"("}])");
}

TEST_F(UiCommandsTest, RevokeDropsTrustAndPinAndSavesConfig) {
  add_trusted_device(state_->trusted_store, "phone-a");
  add_trusted_device(state_->trusted_store, "phone-b");
  PublicKey key{};
  key.fill(0x22);
  state_->peers.write([&](PeerMap& peers) {
    peers["phone-a"] = key;
    peers["phone-b"] = key;
  });
  // Saving first puts both peers in the config file, so the check at 392 shows the revoke wrote it
  // again.
  ASSERT_TRUE(persist_state(*state_));
  ASSERT_EQ(call("revoke_device", {{"deviceId", "phone-a"}}).value_or(""), "null");

  // Revoking one device touches three places: the trusted store, the in-memory peers and the saved
  // config.
  auto trusted = load_trusted_devices(state_->trusted_store).value();
  ASSERT_EQ(trusted.size(), 1u);
  EXPECT_EQ(trusted[0].device_id, "phone-b");
  EXPECT_EQ(state_->peers.copy().count("phone-a"), 0u);
  auto saved = parse_saved_config(read_whole_file(config_path()).value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->peers.count("phone-a"), 0u);
  EXPECT_EQ(saved->peers.count("phone-b"), 1u);
}

TEST_F(UiCommandsTest, RevokeOfAnUnknownIdStillRewritesBothFiles) {
  // Neither file exists at the start, so their presence afterward shows both were written even
  // though no device matched.
  ASSERT_FALSE(fs::exists(config_path()));
  ASSERT_EQ(call("revoke_device", {{"deviceId", "nobody"}}).value_or(""), "null");
  EXPECT_TRUE(fs::exists(config_path()));
  EXPECT_TRUE(fs::exists(state_->trusted_store.file()));
}

}  // namespace
}  // namespace calvenmoor
