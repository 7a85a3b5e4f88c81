#pragma once
// Text from outside (a phone, the signaling server, a name on disk) inside a printed line or a
// file name: characters that break a line or change how the text around them reads.
#include <cstddef>
#include <string>
#include <string_view>

namespace calvenmoor {

// C0 controls and DEL, C1 controls (U+0080-U+009F), the line and paragraph separators
// (U+2028, U+2029) and the bidirectional controls (U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069).
bool is_disguising_character(char32_t c);

// Whether UTF-8 text holds such a character (bytes that are not UTF-8 are not judged here).
bool holds_disguising_character(std::string_view text);

// The text with each such character written as an escape ("\n", "\r", "\t", "\x1b",
// "\u202e") and each byte that is not UTF-8 as "\xNN"; everything else is left as it is.
std::string escaped_for_line(std::string_view text);

// Device ids are any text a phone sends; a line shows at most this many bytes of one.
inline constexpr std::size_t kPrintedDeviceIdMax = 128;

// A device id for a line: cut to kPrintedDeviceIdMax bytes at a character boundary, with "…"
// after a cut one.
std::string device_id_for_line(std::string_view device_id);

}  // namespace calvenmoor
