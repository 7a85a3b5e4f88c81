#include "util/async_lock.hpp"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/bounded_queue.hpp"

namespace calvenmoor {

AsyncSharedMutex::Guard& AsyncSharedMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void AsyncSharedMutex::Guard::unlock() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->release(exclusive_);
}

bool AsyncSharedMutex::can_take(bool exclusive) const {
  if (writer_) return false;
  return exclusive ? readers_ == 0 && waiters_.empty() : waiters_.empty();
}

void AsyncSharedMutex::take(bool exclusive) {
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

std::optional<AsyncSharedMutex::Guard> AsyncSharedMutex::try_acquire(bool exclusive) {
  std::lock_guard state(state_mutex_);
  if (!can_take(exclusive)) return std::nullopt;
  take(exclusive);
  return Guard(this, exclusive);
}

namespace {

// Wakes one waiter, from the releasing thread. Shared with that thread, which wakes the waiter
// after unlinking it: the waiter may resume on another thread and end before the wake-up has
// returned. Once the waiter's context shuts down, nothing is sent: its channel's waiting
// operation may have been abandoned already, and the waiter is destroyed with it.
struct Wakeup {
  explicit Wakeup(const boost::asio::any_io_executor& executor)
      : channel(executor, 1),
        context_shutting_down(
            boost::asio::use_service<QueueShutdownWatch>(boost::asio::query(executor, boost::asio::execution::context))
                .shutting_down) {}
  void wake() {
    if (!context_shutting_down->load()) channel.try_send(boost::system::error_code{});
  }
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  const std::shared_ptr<std::atomic<bool>> context_shutting_down;  // made after the channel, see QueueShutdownWatch
};

}  // namespace

// One coroutine waiting for the lock, linked into `waiters_` while it waits.
class AsyncSharedMutex::Waiter {
 public:
  Waiter(AsyncSharedMutex& lock, bool exclusive, const boost::asio::any_io_executor& executor)
      : lock_(lock), exclusive_(exclusive), given_(std::make_shared<Wakeup>(executor)) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // Unlinks a waiter that still waits; gives back a lock handed over but not yet taken.
  ~Waiter() {
    bool holds_unclaimed = false;
    {
      std::lock_guard state(lock_.state_mutex_);
      if (std::erase(lock_.waiters_, this) == 0) holds_unclaimed = granted_ && !claimed_;
    }
    if (holds_unclaimed) lock_.release(exclusive_);
  }

  bool exclusive() const { return exclusive_; }
  // Under the lock's state mutex, once the waiter is unlinked; the send follows outside it.
  std::shared_ptr<Wakeup> grant() {
    granted_ = true;
    return given_;
  }
  boost::asio::awaitable<void> wait() {
    co_await given_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void claim() { claimed_ = true; }

 private:
  AsyncSharedMutex& lock_;
  const bool exclusive_;
  bool granted_ = false;  // guarded by the lock's state mutex
  bool claimed_ = false;  // touched only by the waiting coroutine
  std::shared_ptr<Wakeup> given_;
};

boost::asio::awaitable<AsyncSharedMutex::Guard> AsyncSharedMutex::acquire(bool exclusive) {
  if (auto guard = try_acquire(exclusive)) co_return std::move(*guard);
  Waiter waiter(*this, exclusive, co_await boost::asio::this_coro::executor);
  bool taken = false;
  {
    std::lock_guard state(state_mutex_);
    taken = can_take(exclusive);
    if (taken) {
      take(exclusive);
    } else {
      waiters_.push_back(&waiter);
    }
  }
  // Ownership is handed over before the waiter is woken.
  if (!taken) co_await waiter.wait();
  waiter.claim();
  co_return Guard(this, exclusive);
}

void AsyncSharedMutex::release(bool exclusive) {
  std::vector<std::shared_ptr<Wakeup>> granted;
  {
    std::lock_guard state(state_mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    // Hand over in arrival order: one writer, or every reader at the head of the queue.
    while (!waiters_.empty() && !writer_) {
      Waiter& next = *waiters_.front();
      if (next.exclusive() && readers_ != 0) break;
      take(next.exclusive());
      granted.push_back(next.grant());
      waiters_.pop_front();
    }
  }
  for (auto& wakeup : granted) wakeup->wake();
}

}  // namespace calvenmoor
