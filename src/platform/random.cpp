#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "platform/system_error.hpp"
#include "util/fatal_exit.hpp"

namespace calvenmoor {

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("random source failed: ") + system_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<std::uint64_t, std::string> random_u64() {
  std::uint64_t value = 0;
  auto ok = random_bytes({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
  if (!ok) return std::unexpected(ok.error());
  return value;
}

void random_bytes_or_exit(std::span<std::uint8_t> out) {
  if (auto ok = random_bytes(out); !ok) exit_on_fatal_error(ok.error());
}

}  // namespace calvenmoor
