#pragma once
// The operating system's random source (getrandom). Every random value of the program
// comes from here. A failure is not survivable for the work that draws: tasks end,
// the main thread ends the process (`random_bytes_or_exit`).
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace calvenmoor {

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);
std::expected<std::uint64_t, std::string> random_u64();

// For the main thread: prints the failure and ends the process with code 101.
void random_bytes_or_exit(std::span<std::uint8_t> out);

}  // namespace calvenmoor
