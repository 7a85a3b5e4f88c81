// Any byte string as config.json in a scratch data folder. What the strict reading accepts is
// written back as the same record; start-up loads a usable record as it is (its empty folder
// list filled with the defaults), and moves anything else aside for a new identity. Either way
// it ends with a 32-byte secret key.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "identity/config.hpp"
#include "identity/keys.hpp"
#include "scratch_folder.hpp"
#include "settings_reading.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace calvenmoor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& scratch = fuzzing::cleared_scratch_folder();

  const auto parsed = fuzzing::checked_reading(text, parse_saved_config, config_text);

  const std::filesystem::path file = config_path();
  scratch.write_file(file, text);
  auto loaded = load_or_create_config();
  if (!loaded || !decode_key(loaded->secret_key_b64)) __builtin_trap();
  const bool usable = parsed && decode_key(parsed->secret_key_b64);
  if (usable) {
    SavedConfig expected = *parsed;
    if (expected.shared_folders.empty()) expected.shared_folders = default_shared_folders();
    if (*loaded != expected) __builtin_trap();
  } else {
    // A new identity, saved in place of the damaged file, which is kept aside beside it.
    auto saved = parse_saved_config(fuzzing::read_file(file));
    if (!saved || *saved != *loaded || scratch.data_folder_entries().size() != 2) __builtin_trap();
  }
  return 0;
}
