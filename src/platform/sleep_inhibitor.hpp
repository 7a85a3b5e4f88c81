#pragma once
// Keeps the system from sleeping while the program runs: a systemd-logind "sleep"
// inhibitor lock taken over the system bus. Without a bus or logind nothing happens.
#include <memory>

namespace calvenmoor {

class SleepInhibitor {
 public:
  // Tries to take the lock; failure is silent (check `held`).
  static std::unique_ptr<SleepInhibitor> acquire();
  ~SleepInhibitor();  // releases the lock
  bool held() const { return fd_ >= 0; }

  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

 private:
  explicit SleepInhibitor(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace calvenmoor
