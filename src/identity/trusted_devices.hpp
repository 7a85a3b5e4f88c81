#pragma once
// trusted_devices.json: the devices that have paired with this PC, in pairing order. The
// file is the only truth: every operation reads it afresh under the store's lock, which is
// held from the read to the end of any write.
//
// A missing file is an empty list. A damaged one (not a regular file, too large, not the
// JSON list) is moved aside with a line on the error output, and the list starts empty. A
// read that fails otherwise (permission, descriptors, I/O), or a damaged file that cannot be
// moved aside, is an error: it never reads as "no devices", and nothing is written over it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace calvenmoor {

struct TrustedDevice {
  std::string device_id;
  std::uint64_t paired_at = 0;  // seconds since the Unix epoch

  bool operator==(const TrustedDevice&) const = default;
};

class TrustedDeviceStore {
 public:
  explicit TrustedDeviceStore(std::filesystem::path file);
  const std::filesystem::path& file() const { return file_; }
  std::mutex& lock() const { return *lock_; }

 private:
  std::filesystem::path file_;
  std::shared_ptr<std::mutex> lock_;
};

// <data folder>/trusted_devices.json; creates the data folder (failure ignored).
TrustedDeviceStore trusted_devices_path();

// Errors name the file and the reason; a failed save is also printed (settings_file.hpp).
using TrustedResult = std::expected<void, std::string>;

std::expected<std::vector<TrustedDevice>, std::string> load_trusted_devices(const TrustedDeviceStore& store);
TrustedResult save_trusted_devices(const TrustedDeviceStore& store, const std::vector<TrustedDevice>& devices);
std::expected<bool, std::string> is_trusted_device(const TrustedDeviceStore& store, std::string_view device_id);
TrustedResult add_trusted_device(const TrustedDeviceStore& store, std::string_view device_id,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
void drop_trusted_device(std::vector<TrustedDevice>& devices, std::string_view device_id);
// Load, drop, save as one operation under the store's lock.
TrustedResult revoke_trusted_device(const TrustedDeviceStore& store, std::string_view device_id);

// The file's text and its strict reading (the error says what is wrong with a malformed text).
std::string trusted_devices_text(const std::vector<TrustedDevice>& devices);
std::expected<std::vector<TrustedDevice>, std::string> parse_trusted_devices(std::string_view text);
// The UI's view: [{"device_id","paired_at"}, ...].
Json trusted_devices_json(const std::vector<TrustedDevice>& devices);

}  // namespace calvenmoor
