#include "util/print.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "util/line_text.hpp"

namespace calvenmoor {
namespace {

std::mutex output_mutex;
std::function<void(bool, std::string_view)> observer;

void write_line(int fd, std::string_view text) {
  // Lines quote what phones, servers and file names say: one printed line stays one line,
  // and reads as what the program wrote.
  std::string line = escaped_for_line(text);
  line.push_back('\n');
  std::lock_guard lock(output_mutex);
  if (observer) observer(fd == STDERR_FILENO, std::string_view(line).substr(0, line.size() - 1));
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
