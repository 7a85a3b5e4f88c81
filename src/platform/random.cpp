/*
 * Random bytes come from getrandom. Bounded numbers are drawn by rejecting the few low values that
 * would bias a modulus, and the text and UUID helpers are built on these. Failures come back as
 * text, except in random_bytes_or_exit, which ends the process.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/system_error.hpp"
#include "util/fatal_exit.hpp"

namespace calvenmoor {
namespace {

// Fills `out` with numbers in [0, bound), one draw from the source for all of them and one
// more for those drawn again.
std::expected<void, std::string> fill_below(std::uint32_t bound, std::span<std::uint32_t> out) {
  // 2^32 mod bound: the values below it would make the first residues one draw more likely.
  const std::uint32_t favoured = static_cast<std::uint32_t>(-bound) % bound;
  // drawn is resized each round to the count still missing, so a retry draws only for the rejected
  // numbers.
  std::vector<std::uint32_t> drawn;
  std::size_t filled = 0;
  while (filled < out.size()) {
    drawn.resize(out.size() - filled);
    auto ok = random_bytes({reinterpret_cast<std::uint8_t*>(drawn.data()), drawn.size() * sizeof(std::uint32_t)});
    if (!ok) return std::unexpected(ok.error());
    for (std::uint32_t number : drawn) {
      // For bound 10, favoured is 6: numbers 0 to 5 are rejected, and the remaining 4,294,967,290
      // values split evenly over the ten residues.
      if (number >= favoured) out[filled++] = number % bound;
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked for, so the loop continues from filled.
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("random source failed: ") + system_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<std::uint32_t, std::string> random_below(std::uint32_t bound) {
  std::uint32_t number = 0;
  if (auto ok = fill_below(bound, {&number, 1}); !ok) return std::unexpected(ok.error());
  return number;
}

std::expected<std::string, std::string> random_text(std::string_view alphabet, std::size_t length) {
  std::vector<std::uint32_t> indexes(length);
  if (auto ok = fill_below(static_cast<std::uint32_t>(alphabet.size()), indexes); !ok) {
    return std::unexpected(ok.error());
  }
  std::string text;
  text.reserve(length);
  // Each index is below alphabet.size(), so the indexing stays in range.
  for (std::uint32_t index : indexes) text.push_back(alphabet[index]);
  return text;
}

std::expected<std::string, std::string> random_uuid() {
  std::array<std::uint8_t, 16> b{};
  if (auto ok = random_bytes(b); !ok) return std::unexpected(ok.error());
  // Sets the version nibble to 4 and the two variant bits to 10, which makes a version 4 UUID.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  // Prints the 16 bytes as lowercase hex in groups of 8-4-4-4-12.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

void random_bytes_or_exit(std::span<std::uint8_t> out) {
  if (auto ok = random_bytes(out); !ok) exit_on_fatal_error(ok.error());
}

}  // namespace calvenmoor
