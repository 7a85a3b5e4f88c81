#include "identity/config.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "identity/base64.hpp"
#include "identity/crypto_state.hpp"
#include "platform/folders.hpp"
#include "platform/random.hpp"
#include "platform/atomic_file.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace calvenmoor {
namespace {

constexpr mode_t kConfigMode = 0600;  // it holds the secret key
constexpr std::string_view kSuffixAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

std::mutex config_write_mutex;

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::filesystem::path config_path() { return app_data_dir() / "config.json"; }

std::vector<std::string> default_shared_folders() {
  std::vector<std::string> folders;
  for (auto which : {UserFolder::downloads, UserFolder::desktop, UserFolder::documents}) {
    if (auto folder = user_folder(which)) folders.push_back(path_text(*folder / "Calvenmoor"));
  }
  return folders;
}

std::string random_device_suffix(std::size_t count) {
  std::string suffix;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t number = 0;
    random_bytes_or_exit({reinterpret_cast<std::uint8_t*>(&number), sizeof number});
    suffix.push_back(kSuffixAlphabet[number % kSuffixAlphabet.size()]);
  }
  return suffix;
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
  sodium_memzero(secret.data(), secret.size());
  save_config(config);
  return config;
}

SavedConfig load_or_create_config() {
  auto text = read_whole_file(config_path());
  if (!text) return create_new_identity();
  auto config = parse_saved_config(*text);
  if (!config) return create_new_identity();
  if (config->shared_folders.empty()) {
    config->shared_folders = default_shared_folders();
    save_config(*config);
  }
  return *config;
}

std::string config_text(const SavedConfig& config) {
  OrderedJson doc;
  doc["device_id"] = config.device_id;
  doc["secret_key_b64"] = config.secret_key_b64;
  doc["shared_folders"] = config.shared_folders;
  doc["share_entire_pc"] = config.share_entire_pc;
  doc["peers"] = OrderedJson::object();
  for (const auto& [id, key] : config.peers) doc["peers"][id] = key;
  return to_pretty_text(doc);
}

std::optional<SavedConfig> parse_saved_config(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto doc = parse_strict(text, /*duplicate_check_depth=*/1);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto member = [&](const char* key) -> const Json* {
    auto it = doc->find(key);
    return it == doc->end() ? nullptr : &*it;
  };
  const Json* id = member("device_id");
  const Json* secret = member("secret_key_b64");
  const Json* folders = member("shared_folders");
  const Json* entire = member("share_entire_pc");
  const Json* peers = member("peers");
  if (!id || !secret || !folders || !entire || !peers) return std::nullopt;
  if (!id->is_string() || !secret->is_string() || !folders->is_array() || !entire->is_boolean() ||
      !peers->is_object()) {
    return std::nullopt;
  }
  SavedConfig config{.device_id = id->get<std::string>(),
                     .secret_key_b64 = secret->get<std::string>(),
                     .shared_folders = {},
                     .share_entire_pc = entire->get<bool>(),
                     .peers = {}};
  for (const auto& folder : *folders) {
    if (!folder.is_string()) return std::nullopt;
    config.shared_folders.push_back(folder.get<std::string>());
  }
  for (const auto& [peer_id, key] : peers->items()) {
    if (!key.is_string()) return std::nullopt;
    config.peers[peer_id] = key.get<std::string>();
  }
  return config;
}

void save_config(const SavedConfig& config) {
  std::filesystem::path path = config_path();
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  (void)write_file_atomically(path, config_text(config), kConfigMode);
}

void persist_state(const CryptoState& state) {
  std::lock_guard write_lock(config_write_mutex);
  SavedConfig config;
  config.peers = state.peers.read([](const PeerMap& peers) { return saved_peer_map(peers); });
  config.shared_folders = state.shared_folders.read([](const auto& roots) { return shared_folder_strings(roots); });
  config.device_id = state.device_id;
  config.secret_key_b64 = encode_key(state.secret_key);
  config.share_entire_pc = state.share_entire_pc.copy();
  save_config(config);
}

}  // namespace calvenmoor
