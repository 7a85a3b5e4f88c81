#include "identity/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace calvenmoor {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Two output characters for every 12-bit group.
constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 4096> table{};
  for (int i = 0; i < 4096; ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return table;
}();

constexpr auto kDecode = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (int i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}();

std::uint8_t at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::string invalid_symbol(std::size_t offset, std::uint8_t byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

// The first character outside the alphabet in [begin, end), or nothing.
std::string first_invalid_symbol(std::string_view text, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (kDecode[at(text, i)] == kInvalid) return invalid_symbol(i, at(text, i));
  }
  return {};
}

// Whole 3-byte groups, then the padded tail.
void encode_scalar(const std::uint8_t* src, std::size_t n, char* dst) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t group = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
    const auto& hi = kPairs[group >> 12];
    const auto& lo = kPairs[group & 0xFFF];
    dst[0] = hi[0];
    dst[1] = hi[1];
    dst[2] = lo[0];
    dst[3] = lo[1];
    dst += 4;
  }
  if (std::size_t rest = n - i; rest != 0) {
    std::uint32_t group = std::uint32_t{src[i]} << 16;
    if (rest == 2) group |= std::uint32_t{src[i + 1]} << 8;
    dst[0] = kAlphabet[(group >> 18) & 63];
    dst[1] = kAlphabet[(group >> 12) & 63];
    dst[2] = rest == 2 ? kAlphabet[(group >> 6) & 63] : kPad;
    dst[3] = kPad;
  }
}

#if defined(__x86_64__)
// 24 input bytes to 32 characters per step: each 128-bit lane spreads its 12 bytes into
// four 6-bit indices per 32-bit word, then maps them to the alphabet by range offsets
// (W. Mula and D. Lemire, "Faster Base64 Encoding and Decoding Using AVX2 Instructions").
[[gnu::target("avx2")]] std::size_t encode_avx2(const std::uint8_t* src, std::size_t n, char* dst) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  // Each lane loads 16 bytes and uses 12, so the last step needs 4 readable bytes past its input.
  for (; i + 28 <= n; i += 24) {
    __m256i in = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 12)), 1);
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                            _mm256_set1_epi32(0x04000040));
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                           _mm256_set1_epi32(0x01000010));
    const __m256i indices = _mm256_or_si256(high, low);
    // 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12: the slot of the range's offset.
    __m256i slot = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    slot = _mm256_or_si256(slot, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(indices, _mm256_shuffle_epi8(offsets, slot));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i / 3 * 4), chars);
  }
  return i;
}
// 32 characters to 24 bytes per step: each character's nibbles pick bit masks whose overlap
// marks a character outside the alphabet, and its high nibble the offset that maps it to its
// 6-bit value; multiply-adds then pack four values into three bytes (same paper). Stops at the
// first step holding a character outside the alphabet, so the scalar loop names it.
[[gnu::target("avx2")]] std::size_t decode_avx2(const std::uint8_t* src, std::size_t n, std::uint8_t* dst) {
  const __m256i low_masks = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                             0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                             0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i high_masks = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // By high nibble ('/' moved to slot 1): '/' +16, '+' +19, digits +4, 'A'-'Z' -65, 'a'-'z' -71.
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i pack_bytes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                              2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  std::size_t i = 0;
  // Each step stores 32 bytes and keeps 24: the caller leaves 8 writable bytes past the end.
  for (; i + 32 <= n; i += 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i low = _mm256_and_si256(in, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(low_masks, low), _mm256_shuffle_epi8(high_masks, high))) break;
    const __m256i slot = _mm256_add_epi8(_mm256_cmpeq_epi8(in, _mm256_set1_epi8('/')), high);
    const __m256i values = _mm256_add_epi8(in, _mm256_shuffle_epi8(offsets, slot));
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack_bytes), pack_lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i / 4 * 3), bytes);
  }
  return i;
}
#endif

// Whether the wide loops may use AVX2 here; asked once.
bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  return has_avx2;
#else
  return false;
#endif
}

// Encodes a prefix of whole 3-byte groups with the widest instructions this CPU has and
// returns its length; the scalar loop does the rest.
std::size_t encode_wide(const std::uint8_t* src, std::size_t n, char* dst) {
#if defined(__x86_64__)
  if (cpu_has_avx2()) return encode_avx2(src, n, dst);
#endif
  (void)src, (void)n, (void)dst;
  return 0;
}

// Decodes whole steps of the first `n` characters the same way and returns how many it
// decoded; it may write up to 8 bytes past the ones it decodes.
std::size_t decode_wide(const std::uint8_t* src, std::size_t n, std::uint8_t* dst) {
#if defined(__x86_64__)
  if (cpu_has_avx2()) return decode_avx2(src, n, dst);
#endif
  (void)src, (void)n, (void)dst;
  return 0;
}

// Decodes `text` into `dst`, which has room for (body / 4 * 3 + 3) bytes; the count written.
// The checks follow one fixed order, so that every input gets one well-defined error:
// a stray trailing character first, then the full groups before the last one, then the
// last group (padding placement, length, canonical padding, unused bits).
std::expected<std::size_t, std::string> decode_into(std::string_view text, std::size_t body, std::uint8_t* dst) {
  const std::size_t length = text.size();
  const std::uint8_t* const start = dst;
  // The wide steps stop 16 characters short of the body, which leaves their scratch bytes
  // inside the room for the body.
  const auto* src = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t wide = body > 16 ? decode_wide(src, body - 16, dst) : 0;
  dst += wide / 4 * 3;
  for (std::size_t i = wide; i < body; i += 4) {
    std::uint8_t a = kDecode[at(text, i)], b = kDecode[at(text, i + 1)];
    std::uint8_t c = kDecode[at(text, i + 2)], d = kDecode[at(text, i + 3)];
    if (((a | b | c | d) & 0xC0) != 0) {
      return std::unexpected(first_invalid_symbol(text, i, i + 4));
    }
    std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    dst[0] = static_cast<std::uint8_t>(group >> 16);
    dst[1] = static_cast<std::uint8_t>(group >> 8);
    dst[2] = static_cast<std::uint8_t>(group);
    dst += 3;
  }

  // The last group: up to four characters.
  std::uint8_t morsels[4] = {};
  std::size_t morsel_count = 0, padding_count = 0, first_padding = 0;
  std::uint8_t last_symbol = 0;
  for (std::size_t i = body; i < length; ++i) {
    std::uint8_t ch = at(text, i);
    if (ch == kPad) {
      if (i - body < 2) return std::unexpected(invalid_symbol(i, ch));
      if (padding_count == 0) first_padding = i;
      ++padding_count;
      continue;
    }
    if (padding_count > 0) return std::unexpected(invalid_symbol(first_padding, kPad));
    std::uint8_t value = kDecode[ch];
    if (value == kInvalid) return std::unexpected(invalid_symbol(i, ch));
    last_symbol = ch;
    morsels[morsel_count++] = value;
  }
  if (length != 0 && morsel_count < 2) {
    return std::unexpected(fmt::format("Invalid input length: {}", body + morsel_count));
  }
  if ((padding_count + morsel_count) % 4 != 0) return std::unexpected("Invalid padding");

  std::uint32_t group = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                        (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  const std::size_t tail_bytes = morsel_count * 6 / 8;
  const std::uint32_t unused_bits = ~std::uint32_t{0} >> (tail_bytes * 8);
  if ((group & unused_bits) != 0) {
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsel_count - 1));
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) *dst++ = static_cast<std::uint8_t>(group >> (24 - 8 * k));
  return static_cast<std::size_t>(dst - start);
}

}  // namespace

std::size_t base64_encoded_size(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

void base64_encode_append(std::string_view bytes, std::string& out) {
  const auto* src = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  // Every output character is written below, so the new room is not zero-filled first.
  // (GCC 12's library may hand the callback its grown capacity in place of the size asked for.)
  const std::size_t start = out.size();
  const std::size_t end = start + base64_encoded_size(n);
  out.resize_and_overwrite(end, [&](char* buffer, std::size_t) {
    const std::size_t wide = encode_wide(src, n, buffer + start);
    encode_scalar(src + wide, n - wide, buffer + start + wide / 3 * 4);
    return end;
  });
}

void base64_encode_in_place(char* buffer, std::size_t byte_count) {
  // Each step copies its input out before writing over it. Past k bytes read, the text ends
  // at 4k/3 and the unread input starts at encoded size - byte_count + k >= byte_count/3 + k.
  constexpr std::size_t kStepBytes = 3 * 1024;
  std::array<std::uint8_t, kStepBytes> step{};
  const char* const input = buffer + base64_encoded_size(byte_count) - byte_count;
  for (std::size_t done = 0; done < byte_count; done += kStepBytes) {
    const std::size_t n = std::min(kStepBytes, byte_count - done);
    std::memcpy(step.data(), input + done, n);
    char* const out = buffer + done / 3 * 4;
    const std::size_t wide = encode_wide(step.data(), n, out);
    encode_scalar(step.data() + wide, n - wide, out + wide / 3 * 4);
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(bytes, out);
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  const std::size_t length = text.size();
  const std::size_t remainder = length % 4;
  if (remainder == 1 && at(text, length - 1) != kPad && kDecode[at(text, length - 1)] == kInvalid) {
    return std::unexpected(invalid_symbol(length - 1, at(text, length - 1)));
  }
  // Every full group but a final one that may hold padding.
  std::size_t body = length - remainder;
  if (remainder == 0 && body >= 4) body -= 4;

  // Every byte kept is written by the decoder, so the room is not zero-filled first.
  std::string out;
  std::expected<std::size_t, std::string> decoded;
  out.resize_and_overwrite(body / 4 * 3 + 3, [&](char* buffer, std::size_t) {
    decoded = decode_into(text, body, reinterpret_cast<std::uint8_t*>(buffer));
    return decoded ? *decoded : 0;
  });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return out;
}

}  // namespace calvenmoor
