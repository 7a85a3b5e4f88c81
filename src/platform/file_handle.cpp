#include "platform/file_handle.hpp"

#include <unistd.h>

namespace calvenmoor {

// Closes any descriptor held before adopting fd; a negative fd means none.
void FileHandle::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace calvenmoor
