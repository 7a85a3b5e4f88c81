#pragma once
// Test helper: polls a condition every 50 ms until it holds or the generous limit passes.
#include <chrono>
#include <thread>

namespace calvenmoor::testing {

template <typename Fn>
bool eventually(Fn done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace calvenmoor::testing
