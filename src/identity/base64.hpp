#pragma once
// Standard padded base64 (RFC 4648 section 4), strict on input: alphabet characters only,
// length a multiple of 4, "=" exactly where it belongs, unused bits of the last symbol
// zero. The error texts name the first fault:
//   "Invalid symbol {byte}, offset {index}."   "Invalid input length: {length}"
//   "Invalid last symbol {byte}, offset {index}."   "Invalid padding"
// Encoding uses AVX2 where the CPU has it (sealed downloads encode every chunk twice).
#include <expected>
#include <string>
#include <string_view>

namespace calvenmoor {

std::size_t base64_encoded_size(std::size_t byte_count);

std::string base64_encode(std::string_view bytes);
// Appends the encoding to `out` (lets hot paths reuse one buffer).
void base64_encode_append(std::string_view bytes, std::string& out);

// Encodes the `byte_count` bytes that end at `buffer + base64_encoded_size(byte_count)` into
// `buffer` itself, front to back: the text written never reaches the bytes still to be read,
// so a large buffer is encoded without a second one beside it.
void base64_encode_in_place(char* buffer, std::size_t byte_count);

std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace calvenmoor
