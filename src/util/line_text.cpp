/*
 * Walks UTF-8 text one well-formed sequence at a time through decode_at, which returns length 0
 * for overlong forms, surrogates, values above U+10FFFF and sequences cut off by the end.
 * holds_disguising_character skips such bytes, while escaped_for_line writes them as \xNN.
 * device_id_for_line only cuts, without escaping.
 */
#include "util/line_text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace calvenmoor {
namespace {

// The code point at `pos` and its length in bytes; length 0 for a byte that does not start
// a well-formed sequence.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;
};

Decoded decode_at(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t need = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  char32_t code = 0;
  // 0xC0 and 0xC1 are left out because they only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code = lead & 0x0F;
    // After E0 the second byte must be at least A0, refusing overlong forms; after ED at most 9F,
    // refusing surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code = lead & 0x07;
    // F0 needs 90 or more, and F4 allows at most 8F, capping at U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= text.size()) return {};
    const std::uint8_t next = byte(pos + i);
    // Example: E2 80 AE gives ((2<<6)|0)<<6|0x2E = U+202E, length 3.
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {};
    code = (code << 6) | (next & 0x3F);
  }
  return {code, need + 1};
}

bool is_plain_ascii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

void append_escape(std::string& out, char32_t code) {
  switch (code) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (code < 0x80) {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(code));
  } else {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(code));
  }
}

}  // namespace

bool is_disguising_character(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool holds_disguising_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded decoded = decode_at(text, pos);
    // Skipping one byte lets a character right after a stray byte still be judged.
    if (decoded.length == 0) {
      ++pos;
      continue;
    }
    if (is_disguising_character(decoded.code)) return true;
    pos += decoded.length;
  }
  return false;
}

std::string escaped_for_line(std::string_view text) {
  // Almost every line is plain: it is copied as it is.
  if (is_plain_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded decoded = decode_at(text, pos);
    if (decoded.length == 0) {
      // Each bad byte is escaped on its own: C0 AF becomes \xc0 then \xaf.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(static_cast<std::uint8_t>(text[pos])));
      ++pos;
      continue;
    }
    if (is_disguising_character(decoded.code)) {
      append_escape(out, decoded.code);
    } else {
      out.append(text.substr(pos, decoded.length));
    }
    pos += decoded.length;
  }
  return out;
}

std::string device_id_for_line(std::string_view device_id) {
  if (device_id.size() <= kPrintedDeviceIdMax) return std::string(device_id);
  std::size_t cut = kPrintedDeviceIdMax;
  // Back to the start of the character the cut falls in (continuation bytes are 10xxxxxx).
  while (cut > kPrintedDeviceIdMax - 3 && (static_cast<std::uint8_t>(device_id[cut]) & 0xC0) == 0x80) --cut;
  // The ellipsis adds bytes, so a cut id is longer than kPrintedDeviceIdMax.
  return std::string(device_id.substr(0, cut)) + "…";
}

}  // namespace calvenmoor
