#pragma once
// The threads that run blocking calls (file-system calls above all) off a runtime's workers.
// A thread is started whenever a call arrives and none is idle, up to `max_threads`; a thread
// without work for `keep_alive` ends. So a call that hangs (a network mount that stopped
// answering) holds only its own thread, and the calls queued after it get others: a hung mount
// stalls only the requests that touch it, until `max_threads` calls hang at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace calvenmoor {

class BlockingPool {
 public:
  using Call = std::move_only_function<void()>;
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::milliseconds kDefaultKeepAlive{10'000};

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds keep_alive = kDefaultKeepAlive);
  // Drops the calls not started yet and waits for the running ones.
  ~BlockingPool();

  // Runs `call` on a thread of the pool; a call that throws ends only itself.
  void post(Call call);
  // Waits until every call posted so far (and every call those post) has run.
  void join();
  bool running_in_this_thread() const;
  // Threads alive now, busy or idle.
  std::size_t thread_count() const;

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace calvenmoor
