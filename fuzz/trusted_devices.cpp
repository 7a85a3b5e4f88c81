// Any byte string as trusted_devices.json in a scratch data folder. What the strict reading
// accepts is written back as the same list, and loading the file gives that list; anything
// else is moved aside whole and the list starts empty. Either way the next pairing is saved.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "identity/trusted_devices.hpp"
#include "scratch_folder.hpp"
#include "settings_reading.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace calvenmoor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& scratch = fuzzing::cleared_scratch_folder();

  const auto parsed = fuzzing::checked_reading(text, parse_trusted_devices, trusted_devices_text);

  const TrustedDeviceStore store = trusted_devices_path();
  scratch.write_file(store.file(), text);
  auto loaded = load_trusted_devices(store);
  if (!loaded) __builtin_trap();
  if (parsed) {
    if (*loaded != *parsed) __builtin_trap();
  } else {
    // The damaged file is kept aside as it was, and the list starts empty.
    if (!loaded->empty() || std::filesystem::exists(store.file())) __builtin_trap();
    if (scratch.data_folder_entries().size() != 1) __builtin_trap();
  }

  if (!add_trusted_device(store, "fuzz-phone")) __builtin_trap();
  auto trusted = is_trusted_device(store, "fuzz-phone");
  if (!trusted || !*trusted) __builtin_trap();
  return 0;
}
