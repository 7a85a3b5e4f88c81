#pragma once
// Keeps the system from sleeping while the program runs: a systemd-logind "sleep"
// inhibitor lock taken over the system bus. Without a bus or logind nothing happens.
#include <memory>

#include "platform/file_handle.hpp"

namespace calvenmoor {

class SleepInhibitor {
 public:
  // Tries to take the lock; failure is silent (check `held`).
  static std::unique_ptr<SleepInhibitor> acquire();
  // Releases the lock when it goes.
  bool held() const { return lock_.is_open(); }

  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

 private:
  explicit SleepInhibitor(int fd) : lock_(fd) {}
  FileHandle lock_;
};

}  // namespace calvenmoor
