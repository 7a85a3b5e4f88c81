// Any byte string for the UTF-8 checks and the lossy conversion: the check and the error text
// agree, the lossy text is valid UTF-8, leaves valid text as it is and is its own lossy text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool valid = calvenmoor::is_valid_utf8(bytes);
  const auto error = calvenmoor::utf8_error(bytes);
  if (valid == error.has_value()) __builtin_trap();
  if (error && error->empty()) __builtin_trap();

  const std::string lossy = calvenmoor::lossy_utf8(bytes);
  if (!calvenmoor::is_valid_utf8(lossy)) __builtin_trap();
  if (valid != (lossy == bytes)) __builtin_trap();
  if (calvenmoor::lossy_utf8(lossy) != lossy) __builtin_trap();
  if (calvenmoor::path_text(std::filesystem::path(std::string(bytes))) != lossy) __builtin_trap();
  return 0;
}
