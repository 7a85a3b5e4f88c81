/*
 * Loads, creates and writes the PC's identity record in config.json. load_or_create_config reads
 * the file with read_settings_file and checks it with parse_saved_config and decode_key. A missing
 * file quietly gets a fresh identity; any other failure first moves the old file aside with
 * keep_damaged_file. config_text and parse_saved_config are the two directions of one JSON shape.
 * persist_state builds a record from the live CryptoState and writes it under config_write_mutex,
 * so two persist_state calls run one after the other.
 */
#include "identity/config.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "identity/base64.hpp"
#include "identity/crypto_state.hpp"
#include "identity/keys.hpp"
#include "identity/settings_file.hpp"
#include "platform/folders.hpp"
#include "platform/random.hpp"
#include "util/fatal_exit.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace calvenmoor {
namespace {

constexpr mode_t kConfigMode = 0600;  // it holds the secret key
// Lowercase letters and digits, 36 characters; create_new_identity draws four of them for the
// device id's suffix.
constexpr std::string_view kSuffixAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// Only persist_state takes this lock; save_config called directly does not.
std::mutex config_write_mutex;

// An unset variable and a value that is not valid UTF-8 both give nothing, so device_name falls
// through to its next source.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The record that `text` holds, when it is one start-up can use.
std::expected<SavedConfig, std::string> usable_config(std::string_view text) {
  auto config = parse_saved_config(text);
  // A record that parses but whose secret key does not decode is rejected too, so start-up treats
  // it like a damaged file.
  if (config && !decode_key(config->secret_key_b64)) {
    return std::unexpected("secret_key_b64 is not the base64 of 32 bytes");
  }
  return config;
}

// Keeps the old file aside, then makes a new identity; fails when the file cannot be moved.
std::expected<SavedConfig, std::string> replace_damaged_config(const std::filesystem::path& path,
                                                               std::string_view reason) {
  auto kept = keep_damaged_file(path, reason, "starting with a new identity");
  // When the file cannot be moved aside no identity is made, so no save can overwrite the file
  // left in place.
  if (!kept) return std::unexpected(kept.error());
  return create_new_identity();
}

}  // namespace

std::filesystem::path config_path() { return app_data_dir() / "config.json"; }

std::vector<std::string> default_shared_folders() {
  std::vector<std::string> folders;
  // The order downloads, desktop, documents is the order of the list. A folder the platform cannot
  // find is skipped, so the list can be empty.
  for (auto which : {UserFolder::downloads, UserFolder::desktop, UserFolder::documents}) {
    if (auto folder = user_folder(which)) folders.push_back(path_text(*folder / "Calvenmoor"));
  }
  return folders;
}

std::string random_device_suffix(std::size_t count) {
  auto suffix = random_text(kSuffixAlphabet, count);
  // random_text failing ends the program rather than returning an id without its suffix.
  if (!suffix) exit_on_fatal_error(suffix.error());  // drawn on the main thread
  return std::move(*suffix);
}

std::string device_name() {
  if (auto name = env_text("HOSTNAME")) return *name;
  if (auto name = env_text("COMPUTERNAME")) return *name;
  return "desktop";
}

SavedConfig create_new_identity() {
  std::array<std::uint8_t, 32> secret{};
  random_bytes_or_exit(secret);
  SavedConfig config{
      .device_id = device_name() + "-" + random_device_suffix(4),
      .secret_key_b64 = base64_encode({reinterpret_cast<const char*>(secret.data()), secret.size()}),
      .shared_folders = default_shared_folders(),
      .share_entire_pc = false,
      .peers = {},
  };
  // The raw bytes are wiped once encoded; the base64 text in the record still holds the key.
  sodium_memzero(secret.data(), secret.size());
  (void)save_config(config);  // printed when it fails; the identity holds for this run
  return config;
}

std::expected<SavedConfig, std::string> load_or_create_config() {
  const std::filesystem::path path = config_path();
  auto text = read_settings_file(path);
  if (!text) {
    // Only a missing file gives a quiet new identity; every other read error is passed on as the
    // reason for moving the file aside.
    if (text.error().kind == FileReadError::Kind::missing) return create_new_identity();
    return replace_damaged_config(path, text.error().text);
  }
  auto config = usable_config(*text);
  if (!config) return replace_damaged_config(path, config.error());
  // An empty folder list is refilled and saved. A failed save is only printed, and the completed
  // record is still returned.
  if (config->shared_folders.empty()) {
    config->shared_folders = default_shared_folders();
    (void)save_config(*config);  // printed when it fails
  }
  return *config;
}

std::string config_text(const SavedConfig& config) {
  OrderedJson doc;
  doc["device_id"] = config.device_id;
  doc["secret_key_b64"] = config.secret_key_b64;
  doc["shared_folders"] = config.shared_folders;
  doc["share_entire_pc"] = config.share_entire_pc;
  // peers is written as an object even when empty, because parse_saved_config rejects a record
  // whose peers is missing or not an object.
  doc["peers"] = OrderedJson::object();
  for (const auto& [id, key] : config.peers) doc["peers"][id] = key;
  return to_pretty_text(doc);
}

std::expected<SavedConfig, std::string> parse_saved_config(std::string_view text) {
  using std::unexpected;
  if (!is_valid_utf8(text)) return unexpected("not UTF-8 text");
  auto doc = parse_strict(text, /*duplicate_check_depth=*/1);
  if (!doc) return unexpected("not JSON");
  if (!doc->is_object()) return unexpected("not a JSON object");
  // The member `key` when it is there with the type `is_type` checks; else why not.
  auto member = [&](const char* key, bool (Json::*is_type)() const noexcept,
                    const char* type) -> std::expected<const Json*, std::string> {
    auto it = doc->find(key);
    if (it == doc->end()) return unexpected(fmt::format("no {}", key));
    if (!((*it).*is_type)()) return unexpected(fmt::format("{} is not {}", key, type));
    return &*it;
  };
  auto id = member("device_id", &Json::is_string, "a string");
  auto secret = member("secret_key_b64", &Json::is_string, "a string");
  auto folders = member("shared_folders", &Json::is_array, "a list");
  auto entire = member("share_entire_pc", &Json::is_boolean, "true or false");
  auto peers = member("peers", &Json::is_object, "an object");
  // All five members are looked up first; the first failure in this order is reported. With
  // device_id missing and peers a list, the error is "no device_id".
  for (const auto* found : {&id, &secret, &folders, &entire, &peers}) {
    if (!*found) return unexpected(found->error());
  }
  SavedConfig config{.device_id = (*id)->get<std::string>(),
                     .secret_key_b64 = (*secret)->get<std::string>(),
                     .shared_folders = {},
                     .share_entire_pc = (*entire)->get<bool>(),
                     .peers = {}};
  // One non-string entry rejects the whole record rather than being skipped.
  for (const auto& folder : **folders) {
    if (!folder.is_string()) return unexpected("shared_folders holds something other than strings");
    config.shared_folders.push_back(folder.get<std::string>());
  }
  for (const auto& [peer_id, key] : (*peers)->items()) {
    if (!key.is_string()) return unexpected("peers holds something other than strings");
    config.peers[peer_id] = key.get<std::string>();
  }
  return config;
}

std::expected<void, std::string> save_config(const SavedConfig& config) {
  std::filesystem::path path = config_path();
  std::error_code ignored;
  // A folder that cannot be created is ignored here and shows up as save_settings_file's error.
  std::filesystem::create_directories(path.parent_path(), ignored);
  return save_settings_file(path, config_text(config), kConfigMode);
}

std::expected<void, std::string> persist_state(const CryptoState& state) {
  std::lock_guard write_lock(config_write_mutex);
  SavedConfig config;
  // The fields are read one after another, each through its own accessor, then written as one
  // file.
  config.peers = state.peers.read([](const PeerMap& peers) { return saved_peer_map(peers); });
  config.shared_folders = state.shared_folders.read([](const auto& roots) { return shared_folder_strings(roots); });
  config.device_id = state.device_id;
  config.secret_key_b64 = encode_key(state.secret_key);
  config.share_entire_pc = state.share_entire_pc.copy();
  return save_config(config);
}

}  // namespace calvenmoor
