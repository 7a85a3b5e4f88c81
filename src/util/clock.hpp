#pragma once
// The monotonic clock of the pairing-token rule, replaceable by tests.
#include <chrono>
#include <functional>

namespace calvenmoor {

using MonotonicTime = std::chrono::steady_clock::time_point;

MonotonicTime monotonic_now();

// Tests only: makes `monotonic_now` answer from `source`; an empty function restores the
// real clock.
void set_monotonic_clock(std::function<MonotonicTime()> source);

}  // namespace calvenmoor
