#pragma once
// Small helpers shared by the benchmark programs: a scratch folder on tmpfs, files of a known
// pattern, and a timer that reports the median of several runs.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace calvenmoor::bench {

// Sends the standard output to /dev/null while it lives: the program's own lines are not part
// of a benchmark's figures.
class SilencedStdout {
 public:
  SilencedStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int saved_ = -1;
};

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

// The byte at `offset` of every benchmark file, so a client can check what it received.
inline char pattern_byte(std::uint64_t offset) { return static_cast<char>((offset * 131 + (offset >> 12)) & 0xFF); }

inline void write_pattern_file(const std::filesystem::path& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string block(1 << 20, '\0');
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    for (std::size_t i = 0; i < n; ++i) block[i] = pattern_byte(done + i);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  ::close(fd);
}

// A file mapped read-only, for a phone to compare what it received against.
class MappedFile {
 public:
  MappedFile(const std::filesystem::path& path, std::size_t size) : size_(size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    data_ = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (data_ == MAP_FAILED) throw std::runtime_error("cannot map the file");
  }
  ~MappedFile() { ::munmap(data_, size_); }
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_;
  std::size_t size_;
};

// CPU time in seconds: of this whole process, of this thread, of another process.
inline double seconds_of_clock(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
inline double process_cpu_seconds() { return seconds_of_clock(CLOCK_PROCESS_CPUTIME_ID); }
inline double thread_cpu_seconds() { return seconds_of_clock(CLOCK_THREAD_CPUTIME_ID); }
inline double process_cpu_seconds(pid_t pid) {
  clockid_t clock{};
  if (::clock_getcpuclockid(pid, &clock) != 0) throw std::runtime_error("no CPU clock for the daemon");
  return seconds_of_clock(clock);
}

inline double mb(double bytes) { return bytes / 1e6; }

inline double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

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
  return {median(std::move(base_times)), median(std::move(measured_times))};
}

}  // namespace calvenmoor::bench
