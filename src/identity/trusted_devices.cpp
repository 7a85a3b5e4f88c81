/*
 * Keeps the list of paired devices in one JSON file, read afresh for every query or change. Each
 * public operation takes the store's mutex, then works through load_unlocked and save_unlocked, so
 * a read-modify-write such as add or revoke cannot interleave with another one through the same
 * store or its copies. Loading tells apart a missing file (empty list), a damaged one (moved
 * aside, empty list) and a failed read (error, nothing written). parse_trusted_devices and
 * trusted_devices_text are the strict reading and the writing of the file's format.
 */
#include "identity/trusted_devices.hpp"

#include <algorithm>
#include <system_error>

#include "identity/settings_file.hpp"
#include "platform/folders.hpp"
#include "util/utf8.hpp"

namespace calvenmoor {
namespace {

// Owner may read and write; everyone else may only read.
constexpr mode_t kFileMode = 0644;

using DeviceList = std::expected<std::vector<TrustedDevice>, std::string>;

// An empty list once a damaged file has been kept aside.
DeviceList empty_after_keeping(const TrustedDeviceStore& store, std::string_view reason) {
  // Only once the damaged file has been moved aside does loading yield an empty list; otherwise
  // the error propagates, so no later save writes over it.
  auto kept = keep_damaged_file(store.file(), reason, "the list of trusted devices starts empty");
  if (!kept) return std::unexpected(kept.error());
  return std::vector<TrustedDevice>{};
}

DeviceList load_unlocked(const TrustedDeviceStore& store) {
  auto text = read_settings_file(store.file());
  if (!text) {
    switch (text.error().kind) {
      // A file that does not exist yet simply means no devices.
      case FileReadError::Kind::missing:
        return std::vector<TrustedDevice>{};
      case FileReadError::Kind::unusable:
        return empty_after_keeping(store, text.error().text);
      case FileReadError::Kind::failed:
        break;
    }
    // Permission or I/O failures leave the switch as an error, never as an empty list.
    return std::unexpected("Cannot read " + store.file().string() + ": " + text.error().text);
  }
  auto devices = parse_trusted_devices(*text);
  // Text that reads but does not parse counts as damaged too and is moved aside.
  if (!devices) return empty_after_keeping(store, devices.error());
  return devices;
}

TrustedResult save_unlocked(const TrustedDeviceStore& store, const std::vector<TrustedDevice>& devices) {
  return save_settings_file(store.file(), trusted_devices_text(devices), kFileMode);
}

bool contains(const std::vector<TrustedDevice>& devices, std::string_view device_id) {
  return std::ranges::any_of(devices, [&](const TrustedDevice& d) { return d.device_id == device_id; });
}

}  // namespace

// The mutex sits behind a shared pointer, so copies of the store share one lock and serialise with
// each other.
TrustedDeviceStore::TrustedDeviceStore(std::filesystem::path file)
    : file_(std::move(file)), lock_(std::make_shared<std::mutex>()) {}

TrustedDeviceStore trusted_devices_path() {
  std::filesystem::path folder = app_data_dir();
  std::error_code ignored;
  // Creation errors are ignored here; any trouble with the folder surfaces from the later read or
  // save.
  std::filesystem::create_directories(folder, ignored);
  return TrustedDeviceStore(folder / "trusted_devices.json");
}

DeviceList load_trusted_devices(const TrustedDeviceStore& store) {
  std::lock_guard lock(store.lock());
  return load_unlocked(store);
}

TrustedResult save_trusted_devices(const TrustedDeviceStore& store, const std::vector<TrustedDevice>& devices) {
  std::lock_guard lock(store.lock());
  return save_unlocked(store, devices);
}

std::expected<bool, std::string> is_trusted_device(const TrustedDeviceStore& store, std::string_view device_id) {
  std::lock_guard lock(store.lock());
  auto devices = load_unlocked(store);
  if (!devices) return std::unexpected(devices.error());
  return contains(*devices, device_id);
}

TrustedResult add_trusted_device(const TrustedDeviceStore& store, std::string_view device_id,
                                 std::chrono::system_clock::time_point now) {
  std::lock_guard lock(store.lock());
  auto devices = load_unlocked(store);
  if (!devices) return std::unexpected(devices.error());  // writing now would lose the other entries
  // Adding an id already present writes nothing and succeeds.
  if (contains(*devices, device_id)) return {};
  // Times before the epoch are stored as 0, since paired_at is unsigned.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  devices->push_back({std::string(device_id), seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds)});
  return save_unlocked(store, *devices);
}

void drop_trusted_device(std::vector<TrustedDevice>& devices, std::string_view device_id) {
  std::erase_if(devices, [&](const TrustedDevice& d) { return d.device_id == device_id; });
}

TrustedResult revoke_trusted_device(const TrustedDeviceStore& store, std::string_view device_id) {
  std::lock_guard lock(store.lock());
  auto devices = load_unlocked(store);
  if (!devices) return std::unexpected(devices.error());
  drop_trusted_device(*devices, device_id);
  // The list is saved even when the id was absent, rewriting the same entries.
  return save_unlocked(store, *devices);
}

std::string trusted_devices_text(const std::vector<TrustedDevice>& devices) {
  // Ordered JSON keeps device_id before paired_at in each written entry.
  OrderedJson list = OrderedJson::array();
  for (const auto& device : devices) {
    OrderedJson entry;
    entry["device_id"] = device.device_id;
    entry["paired_at"] = device.paired_at;
    list.push_back(std::move(entry));
  }
  return to_pretty_text(list);
}

std::expected<std::vector<TrustedDevice>, std::string> parse_trusted_devices(std::string_view text) {
  using std::unexpected;
  if (!is_valid_utf8(text)) return unexpected("not UTF-8 text");
  auto value = parse_strict(text, /*duplicate_check_depth=*/2);
  if (!value) return unexpected("not JSON");
  if (!value->is_array()) return unexpected("not a JSON list");
  std::vector<TrustedDevice> devices;
  // Entries keep the file's order; members other than device_id and paired_at are not checked.
  for (const auto& entry : *value) {
    if (!entry.is_object()) return unexpected("an entry is not an object");
    const std::string* id = string_member(entry, "device_id");
    if (id == nullptr) return unexpected("an entry has no device_id string");
    // A non-negative integer that fits 64 bits: the parser keeps those as unsigned.
    auto paired = entry.find("paired_at");
    // A negative or fractional paired_at is not held as unsigned, so that entry fails and with it
    // the whole file.
    if (paired == entry.end() || !paired->is_number_unsigned()) {
      return unexpected("an entry has no paired_at of 0 or more");
    }
    devices.push_back({*id, paired->get<std::uint64_t>()});
  }
  return devices;
}

Json trusted_devices_json(const std::vector<TrustedDevice>& devices) {
  Json list = Json::array();
  for (const auto& device : devices) list.push_back({{"device_id", device.device_id}, {"paired_at", device.paired_at}});
  return list;
}

}  // namespace calvenmoor
