#pragma once
// The lines of refused handshakes, summed up: of each kind, the first refusal's line is
// printed at once; further ones within the second after it are counted, and one line gives
// their number when that second ends (and so on each second while they go on).
#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace calvenmoor {

enum class RefusalKind { pairing_token, key_mismatch };

class RefusalLines {
 public:
  explicit RefusalLines(std::chrono::milliseconds window = std::chrono::seconds(1));

  // `line` is the refusal's own line. The count's line is printed by a task on `executor`;
  // the object outlives the executor's tasks.
  void print(RefusalKind kind, std::string line, const boost::asio::any_io_executor& executor);

 private:
  struct Window {
    bool open = false;
    std::size_t repeated = 0;  // refusals not printed since the window opened
    // When the window last opened or was counted; one whose task ended with its runtime is
    // stale after two windows.
    std::chrono::steady_clock::time_point tick{};
  };
  boost::asio::awaitable<void> close_window(RefusalKind kind);

  std::chrono::milliseconds window_;
  std::mutex mutex_;
  std::array<Window, 2> windows_;
};

// The daemon's lines.
RefusalLines& lan_refusal_lines();

}  // namespace calvenmoor
