#pragma once
// The operating system's random source (getrandom). Every random value of the program
// comes from here. A failure is not survivable for the work that draws: tasks end,
// the main thread ends the process (`random_bytes_or_exit`).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace calvenmoor {

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

// A number in [0, bound), bound > 0, every value as likely as the others: a draw that would
// favour the low values (below 2^32 mod bound) is drawn again.
std::expected<std::uint32_t, std::string> random_below(std::uint32_t bound);

// `length` characters, each drawn evenly from `alphabet` (not empty).
std::expected<std::string, std::string> random_text(std::string_view alphabet, std::size_t length);

// A version 4 UUID (RFC 4122): 16 random bytes with the version and variant bits set, as
// 8-4-4-4-12 lowercase hex digits.
std::expected<std::string, std::string> random_uuid();

// For the main thread: prints the failure and ends the process with code 101.
void random_bytes_or_exit(std::span<std::uint8_t> out);

}  // namespace calvenmoor
