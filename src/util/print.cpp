#include "util/print.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace calvenmoor {
namespace {

std::mutex output_mutex;
std::function<void(bool, std::string_view)> observer;

void write_line(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(output_mutex);
  if (observer) observer(fd == STDERR_FILENO, text);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing standard stream
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

void print_line(std::string_view text) { write_line(STDOUT_FILENO, text); }
void eprint_line(std::string_view text) { write_line(STDERR_FILENO, text); }

void set_print_observer(std::function<void(bool, std::string_view)> new_observer) {
  std::lock_guard lock(output_mutex);
  observer = std::move(new_observer);
}

}  // namespace calvenmoor
