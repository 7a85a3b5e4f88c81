// Any byte string as base64 text for the strict decoder, and as bytes to encode. The decoder
// accepts only canonical text, so whatever it accepts must encode back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "identity/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto decoded = calvenmoor::base64_decode(input)) {
    if (calvenmoor::base64_encode(*decoded) != input) __builtin_trap();
  } else if (decoded.error().empty()) {
    __builtin_trap();
  }

  std::string encoded = "prefix";
  calvenmoor::base64_encode_append(input, encoded);
  const std::string_view appended = std::string_view(encoded).substr(6);
  if (appended.size() != calvenmoor::base64_encoded_size(size)) __builtin_trap();
  auto round_trip = calvenmoor::base64_decode(appended);
  if (!round_trip || *round_trip != input) __builtin_trap();
  return 0;
}
