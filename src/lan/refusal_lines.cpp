/*
 * Prints the first refused handshake of each kind at once and sums up the rest. print opens that
 * kind's window under the mutex and spawns close_window, which wakes once per window, prints the
 * count gathered since, and stops after a window with none.
 */
#include "lan/refusal_lines.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/print.hpp"
#include "util/spawn.hpp"

namespace calvenmoor {
namespace {

struct KindLines {
  bool to_stderr;
  const char* repeated;  // the count's line
};

// Indexed by RefusalKind; the streams are those of the refusals' own lines.
constexpr KindLines kKinds[] = {
    {false, "🔒 Security warning: invalid or expired pairing token for {} more handshakes in the last second"},
    {true, "🔒 Security warning: public key mismatch for {} more handshakes in the last second"},
};

void print_to(bool to_stderr, const std::string& line) {
  if (to_stderr) {
    eprint_line(line);
  } else {
    print_line(line);
  }
}

}  // namespace

RefusalLines::RefusalLines(std::chrono::milliseconds window) : window_(window) {}

void RefusalLines::print(RefusalKind kind, std::string line, const boost::asio::any_io_executor& executor) {
  const auto index = static_cast<std::size_t>(kind);
  {
    std::lock_guard lock(mutex_);
    Window& window = windows_[index];
    const auto now = std::chrono::steady_clock::now();
    // With a one-second window, a refusal 1.5 s after the last tick is still counted; a window
    // left open by a task that never ran again is treated as closed once two windows pass since
    // its tick.
    if (window.open && now - window.tick < 2 * window_) {
      ++window.repeated;
      return;
    }
    window = {true, 0, now};
  }
  print_to(kKinds[index].to_stderr, line);
  // Spawned only when this call opened the window; while it stays open, later refusals are only
  // counted.
  spawn_task(executor, close_window(kind), "refusal lines");
}

boost::asio::awaitable<void> RefusalLines::close_window(RefusalKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(window_);
    co_await timer.async_wait(boost::asio::use_awaitable);
    std::size_t repeated = 0;
    {
      std::lock_guard lock(mutex_);
      Window& window = windows_[index];
      // Taken and zeroed under the lock, so refusals that arrive while the count's line prints
      // belong to the next window.
      repeated = std::exchange(window.repeated, 0);
      window.tick = std::chrono::steady_clock::now();
      // A quiet second closes the window: the next refusal is printed whole at once.
      if (repeated == 0) window.open = false;
    }
    if (repeated == 0) co_return;
    print_to(kKinds[index].to_stderr, fmt::format(fmt::runtime(kKinds[index].repeated), repeated));
  }
}

RefusalLines& lan_refusal_lines() {
  static RefusalLines lines;
  return lines;
}

}  // namespace calvenmoor
