#include "util/async_lock.hpp"

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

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

boost::asio::awaitable<AsyncSharedMutex::Guard> AsyncSharedMutex::acquire(bool exclusive) {
  if (auto guard = try_acquire(exclusive)) co_return std::move(*guard);
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [this, exclusive](auto handler) {
        // Keep the waiter's executor busy while it waits, and resume it there.
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
        auto resume = [executor, handler = std::move(handler)]() mutable {
          boost::asio::post(executor, std::move(handler));
        };
        std::lock_guard state(state_mutex_);
        if (can_take(exclusive)) {
          take(exclusive);
          resume();
        } else {
          waiters_.push_back(Waiter{exclusive, std::move(resume)});
        }
      },
      boost::asio::use_awaitable);
  // Ownership was handed over before the resumption was posted.
  co_return Guard(this, exclusive);
}

void AsyncSharedMutex::release(bool exclusive) {
  std::deque<Waiter> granted;
  {
    std::lock_guard state(state_mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    // Hand over in arrival order: one writer, or every reader at the head of the queue.
    while (!waiters_.empty() && !writer_) {
      Waiter& next = waiters_.front();
      if (next.exclusive && readers_ != 0) break;
      take(next.exclusive);
      granted.push_back(std::move(next));
      waiters_.pop_front();
    }
  }
  for (auto& waiter : granted) waiter.resume();
}

}  // namespace calvenmoor
