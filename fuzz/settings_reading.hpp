#pragma once
// The strict reading of a settings file's text, checked: what it accepts is written back as
// text that reads as the same value, and what it refuses says why.
#include <string_view>

namespace calvenmoor::fuzzing {

template <typename Parse, typename Write>
auto checked_reading(std::string_view text, Parse parse, Write write) {
  auto parsed = parse(text);
  if (parsed) {
    auto again = parse(write(*parsed));
    if (!again || *again != *parsed) __builtin_trap();
  } else if (parsed.error().empty()) {
    __builtin_trap();
  }
  return parsed;
}

}  // namespace calvenmoor::fuzzing
