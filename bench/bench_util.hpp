#pragma once
// Small helpers shared by the benchmark programs: a scratch folder on tmpfs and a timer
// that reports the median of several runs.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace calvenmoor::bench {

class ScratchDir {
 public:
  ScratchDir() {
    const bool shm = std::filesystem::is_directory("/dev/shm");
    std::string pattern = std::string(shm ? "/dev/shm" : "/tmp") + "/calvenmoor-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Comparison {
  double baseline;  // median seconds
  double measured;  // median seconds
};

// Runs the baseline and the measured code alternately, `runs` times each after one warm-up
// pass of both, so that a change in the machine's load hits both alike.
inline Comparison compare(int runs, const std::function<void()>& baseline, const std::function<void()>& measured) {
  auto seconds = [](const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  seconds(baseline);
  seconds(measured);
  std::vector<double> base_times, measured_times;
  for (int i = 0; i < runs; ++i) {
    base_times.push_back(seconds(baseline));
    measured_times.push_back(seconds(measured));
  }
  auto median = [](std::vector<double>& times) {
    std::ranges::sort(times);
    return times[times.size() / 2];
  };
  return {median(base_times), median(measured_times)};
}

}  // namespace calvenmoor::bench
