/*
 * Reads the soft and hard descriptor limits and raises only the soft one; the hard limit is passed
 * back unchanged.
 */
#include "platform/descriptor_limit.hpp"

#include <cerrno>
#include <fstream>

#include "platform/system_error.hpp"

namespace calvenmoor {
namespace {

// fs.nr_open: the largest value RLIMIT_NOFILE accepts.
rlim_t kernel_descriptor_maximum() {
  rlim_t value = 0;
  // An unreadable file or unparsable text leaves value at zero, which selects the fallback.
  std::ifstream("/proc/sys/fs/nr_open") >> value;
  return value != 0 ? value : 1024 * 1024;
}

}  // namespace

std::expected<rlim_t, std::string> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(system_error_text(errno));
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kernel_descriptor_maximum() : limit.rlim_max;
  // Nothing is set when the soft limit already reaches the target, e.g. soft 4,096 with hard
  // 4,096.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return limit.rlim_cur;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(system_error_text(errno));
  return limit.rlim_cur;
}

}  // namespace calvenmoor
