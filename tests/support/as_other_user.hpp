#pragma once
// Test helper: while it lives, the calling thread reads and writes files as the user nobody,
// without the root's rights over them (the file-system identity is the thread's own, so
// other threads keep theirs). Used to make a mode-000 file unreadable in a suite run as root.
#include <sys/fsuid.h>

namespace calvenmoor::testing {

class AsOtherUser {
 public:
  AsOtherUser() {
    ::setfsgid(kNobody);
    ::setfsuid(kNobody);
  }
  ~AsOtherUser() {
    ::setfsuid(0);
    ::setfsgid(0);
  }
  AsOtherUser(const AsOtherUser&) = delete;
  AsOtherUser& operator=(const AsOtherUser&) = delete;

 private:
  static constexpr unsigned kNobody = 65534;
};

}  // namespace calvenmoor::testing
