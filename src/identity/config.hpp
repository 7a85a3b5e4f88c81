#pragma once
// config.json: the PC's identity and sharing settings between runs. Written whole, in the
// pretty form, atomically, readable by the owner only.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calvenmoor {

struct CryptoState;

struct SavedConfig {
  std::string device_id;
  std::string secret_key_b64;
  std::vector<std::string> shared_folders;
  bool share_entire_pc = false;
  std::map<std::string, std::string> peers;

  bool operator==(const SavedConfig&) const = default;
};

// <data folder>/config.json; creates nothing.
std::filesystem::path config_path();

// The saved record, completed with the default folders when its list is empty, or a new
// identity when the file is missing or malformed. Never fails.
SavedConfig load_or_create_config();

// A fresh identity (device id, secret key, default folders), saved over config.json.
SavedConfig create_new_identity();

std::vector<std::string> default_shared_folders();
std::string random_device_suffix(std::size_t count);
// The device name: HOSTNAME, else COMPUTERNAME (when set and valid Unicode), else "desktop".
std::string device_name();

// Writes config.json; failures are dropped.
void save_config(const SavedConfig& config);
// Snapshots the persisted fields of the state and saves them, under the one lock for
// configuration writes.
void persist_state(const CryptoState& state);

// The file's text, and its strict reading (nothing for a malformed text).
std::string config_text(const SavedConfig& config);
std::optional<SavedConfig> parse_saved_config(std::string_view text);

}  // namespace calvenmoor
