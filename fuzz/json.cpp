// Any byte string as JSON text for the strict and the lenient parser. What the strict parser
// accepts the lenient one accepts as the same value, and its compact text parses back to it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lenient = calvenmoor::parse_lenient(text);
  // Duplicate keys refused only at the top level, then everywhere.
  for (int duplicate_check_depth : {1, 1 << 30}) {
    auto strict = calvenmoor::parse_strict(text, duplicate_check_depth);
    if (!strict) {
      if (strict.error().empty()) __builtin_trap();
      continue;
    }
    if (!lenient || *lenient != *strict) __builtin_trap();
    auto again = calvenmoor::parse_strict(calvenmoor::to_compact_text(*strict));
    if (!again || *again != *strict) __builtin_trap();
  }
  return 0;
}
