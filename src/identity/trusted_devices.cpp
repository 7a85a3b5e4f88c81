#include "identity/trusted_devices.hpp"

#include <algorithm>
#include <system_error>

#include "platform/folders.hpp"
#include "platform/atomic_file.hpp"
#include "util/utf8.hpp"

namespace calvenmoor {
namespace {

constexpr mode_t kFileMode = 0644;

std::vector<TrustedDevice> load_unlocked(const TrustedDeviceStore& store) {
  auto text = read_whole_file(store.file());
  if (!text) return {};
  return parse_trusted_devices(*text);
}

void save_unlocked(const TrustedDeviceStore& store, const std::vector<TrustedDevice>& devices) {
  (void)write_file_atomically(store.file(), trusted_devices_text(devices), kFileMode);
}

bool contains(const std::vector<TrustedDevice>& devices, std::string_view device_id) {
  return std::ranges::any_of(devices, [&](const TrustedDevice& d) { return d.device_id == device_id; });
}

}  // namespace

TrustedDeviceStore::TrustedDeviceStore(std::filesystem::path file)
    : file_(std::move(file)), lock_(std::make_shared<std::mutex>()) {}

TrustedDeviceStore trusted_devices_path() {
  std::filesystem::path folder = app_data_dir();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return TrustedDeviceStore(folder / "trusted_devices.json");
}

std::vector<TrustedDevice> load_trusted_devices(const TrustedDeviceStore& store) {
  std::lock_guard lock(store.lock());
  return load_unlocked(store);
}

void save_trusted_devices(const TrustedDeviceStore& store, const std::vector<TrustedDevice>& devices) {
  std::lock_guard lock(store.lock());
  save_unlocked(store, devices);
}

bool is_trusted_device(const TrustedDeviceStore& store, std::string_view device_id) {
  std::lock_guard lock(store.lock());
  return contains(load_unlocked(store), device_id);
}

void add_trusted_device(const TrustedDeviceStore& store, std::string_view device_id,
                        std::chrono::system_clock::time_point now) {
  std::lock_guard lock(store.lock());
  auto devices = load_unlocked(store);
  if (contains(devices, device_id)) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  devices.push_back({std::string(device_id), seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds)});
  save_unlocked(store, devices);
}

void drop_trusted_device(std::vector<TrustedDevice>& devices, std::string_view device_id) {
  std::erase_if(devices, [&](const TrustedDevice& d) { return d.device_id == device_id; });
}

void revoke_trusted_device(const TrustedDeviceStore& store, std::string_view device_id) {
  std::lock_guard lock(store.lock());
  auto devices = load_unlocked(store);
  drop_trusted_device(devices, device_id);
  save_unlocked(store, devices);
}

std::string trusted_devices_text(const std::vector<TrustedDevice>& devices) {
  OrderedJson list = OrderedJson::array();
  for (const auto& device : devices) {
    OrderedJson entry;
    entry["device_id"] = device.device_id;
    entry["paired_at"] = device.paired_at;
    list.push_back(std::move(entry));
  }
  return to_pretty_text(list);
}

std::vector<TrustedDevice> parse_trusted_devices(std::string_view text) {
  if (!is_valid_utf8(text)) return {};
  auto value = parse_strict(text, /*duplicate_check_depth=*/2);
  if (!value || !value->is_array()) return {};
  std::vector<TrustedDevice> devices;
  for (const auto& entry : *value) {
    if (!entry.is_object()) return {};
    const std::string* id = string_member(entry, "device_id");
    auto paired = entry.find("paired_at");
    if (id == nullptr || paired == entry.end()) return {};
    // A non-negative integer that fits 64 bits: the parser keeps those as unsigned.
    if (!paired->is_number_unsigned()) return {};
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
