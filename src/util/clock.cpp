/*
 * monotonic_now answers from the steady clock, or from a source set by set_monotonic_clock; both
 * calls share one mutex.
 */
#include "util/clock.hpp"

#include <mutex>

namespace calvenmoor {
namespace {

std::mutex clock_mutex;
std::function<MonotonicTime()> clock_override;

}  // namespace

MonotonicTime monotonic_now() {
  std::lock_guard lock(clock_mutex);
  // The source runs while the lock is held, so a source that calls monotonic_now would lock this
  // mutex again.
  return clock_override ? clock_override() : std::chrono::steady_clock::now();
}

void set_monotonic_clock(std::function<MonotonicTime()> source) {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(source);
}

}  // namespace calvenmoor
