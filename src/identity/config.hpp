#pragma once
// config.json: the PC's identity and sharing settings between runs. Written whole, in the
// pretty form, atomically, readable by the owner only.
#include <expected>
#include <filesystem>
#include <map>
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

// The saved record, completed with the default folders when its list is empty; a new identity
// when the file is missing. A file that is there but cannot be read, is not a regular file,
// does not parse or holds no 32-byte secret key is moved aside (with a line on the error
// output) before a new identity is made. Fails only when such a file cannot be moved aside:
// it is left untouched and the error says why.
std::expected<SavedConfig, std::string> load_or_create_config();

// A fresh identity (device id, secret key, default folders), saved as config.json (a failed
// save is printed; the identity holds for this run).
SavedConfig create_new_identity();

std::vector<std::string> default_shared_folders();
std::string random_device_suffix(std::size_t count);
// The device name: HOSTNAME, else COMPUTERNAME (when set and valid Unicode), else "desktop".
std::string device_name();

// Writes config.json. A failure is printed, and is the error: "Could not save <file>: <reason>".
std::expected<void, std::string> save_config(const SavedConfig& config);
// Snapshots the persisted fields of the state and saves them, under the one lock for
// configuration writes.
std::expected<void, std::string> persist_state(const CryptoState& state);

// The file's text, and its strict reading (the error says what is wrong with a malformed text).
std::string config_text(const SavedConfig& config);
std::expected<SavedConfig, std::string> parse_saved_config(std::string_view text);

}  // namespace calvenmoor
