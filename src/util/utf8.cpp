/*
 * Checks UTF-8 one sequence at a time: sequence_length gives each well-formed sequence's length,
 * or the negated length of its ill-formed prefix, which the public functions reject, describe or
 * replace.
 */
#include "util/utf8.hpp"

#include <cstdint>

namespace calvenmoor {
namespace {

// Length of the well-formed sequence at `pos`, or the length of its maximal ill-formed
// prefix negated (at least 1) when it is ill-formed.
int sequence_length(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t lead = byte(pos);
  if (lead < 0x80) return 1;
  int need = 0;
  // Second-byte range: only E0, ED, F0 and F4 narrow it, excluding overlong forms, surrogates and
  // code points above U+10FFFF.
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // Running out of bytes counts as ill-formed, with the prefix seen so far as its length: E2 82
    // at the very end gives -2.
    if (pos + i >= s.size()) return -i;
    std::uint8_t b = byte(pos + i);
    std::uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return -i;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    int length = sequence_length(bytes, pos);
    if (length < 0) return false;
    pos += static_cast<std::size_t>(length);
  }
  return true;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    int length = sequence_length(bytes, pos);
    if (length < 0) {
      const auto bad = static_cast<std::size_t>(-length);
      const auto lead = static_cast<std::uint8_t>(bytes[pos]);
      // A bad sequence that runs to the end and starts with a valid lead byte is reported as cut
      // short, not as invalid.
      if (pos + bad == bytes.size() && lead >= 0xC2 && lead <= 0xF4) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(pos);
      }
      return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(pos);
    }
    pos += static_cast<std::size_t>(length);
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  // Valid input is copied whole, skipping the per-sequence loop.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    int length = sequence_length(bytes, pos);
    if (length > 0) {
      out.append(bytes.substr(pos, static_cast<std::size_t>(length)));
      pos += static_cast<std::size_t>(length);
    } else {
      out.append("\xEF\xBF\xBD");
      // Skipping the whole ill-formed prefix makes it yield one U+FFFD; a lone bad lead gives -1
      // and advances one byte.
      pos += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace calvenmoor
