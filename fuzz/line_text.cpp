// Any byte string as outside text bound for a printed line: its escaped form is UTF-8 with no
// character that breaks or disguises a line, and plain text is left as it is; a device id for
// a line is a prefix of the id, cut at a character boundary.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/line_text.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace calvenmoor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = is_valid_utf8(text);

  const std::string escaped = escaped_for_line(text);
  if (!is_valid_utf8(escaped) || holds_disguising_character(escaped)) __builtin_trap();
  if (valid && !holds_disguising_character(text) && escaped != text) __builtin_trap();

  const std::string shown = device_id_for_line(text);
  constexpr std::string_view kEllipsis = "…";
  if (text.size() <= kPrintedDeviceIdMax) {
    if (shown != text) __builtin_trap();
  } else {
    if (!shown.ends_with(kEllipsis)) __builtin_trap();
    const std::string_view kept = std::string_view(shown).substr(0, shown.size() - kEllipsis.size());
    if (kept.size() > kPrintedDeviceIdMax || !text.starts_with(kept)) __builtin_trap();
    if (valid && !is_valid_utf8(kept)) __builtin_trap();
  }
  return 0;
}
