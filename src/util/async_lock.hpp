#pragma once
// Awaitable locks of the asynchronous runtime: a reader-writer lock and a mutex that suspend
// the waiting coroutine instead of blocking its thread, so they may be held across co_await.
//  - Waiters are served in arrival order; ownership passes straight to the next waiter, and
//    a waiter resumes on its own executor.
//  - A new reader waits behind a queued writer, so writers are not starved.
//  - `Guard` releases on destruction (or at `unlock()`); the lock must outlive its guards.
//  - A waiting coroutine waits on an Asio channel of its own, so it is destroyed with its
//    execution context like any other waiting operation; one destroyed while it waits gives
//    up its turn, and one destroyed after it was handed the lock gives the lock back.
// Asio has no such lock of its own; this is the small piece written by hand.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace calvenmoor {

class AsyncSharedMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(other.lock_), exclusive_(other.exclusive_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    friend class AsyncSharedMutex;
    Guard(AsyncSharedMutex* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    AsyncSharedMutex* lock_ = nullptr;
    bool exclusive_ = false;
  };

  AsyncSharedMutex() = default;
  AsyncSharedMutex(const AsyncSharedMutex&) = delete;
  AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

  boost::asio::awaitable<Guard> lock() { return acquire(true); }
  boost::asio::awaitable<Guard> lock_shared() { return acquire(false); }
  std::optional<Guard> try_lock() { return try_acquire(true); }
  std::optional<Guard> try_lock_shared() { return try_acquire(false); }

 private:
  class Waiter;

  boost::asio::awaitable<Guard> acquire(bool exclusive);
  std::optional<Guard> try_acquire(bool exclusive);
  bool can_take(bool exclusive) const;  // state_mutex_ held
  void take(bool exclusive);            // state_mutex_ held
  void release(bool exclusive);

  std::mutex state_mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter*> waiters_;  // each owned by its waiting coroutine, which unlinks it when it goes
};

// A plain awaitable mutex: the exclusive side of the reader-writer lock.
class AsyncMutex {
 public:
  using Guard = AsyncSharedMutex::Guard;
  boost::asio::awaitable<Guard> lock() { return impl_.lock(); }
  std::optional<Guard> try_lock() { return impl_.try_lock(); }

 private:
  AsyncSharedMutex impl_;
};

// A value behind an awaitable reader-writer lock, reached only through an `Access` handle
// that holds the lock for as long as it lives (or until `unlock()`).
template <typename T>
class AsyncSharedGuarded {
 public:
  template <typename V>
  class Access {
   public:
    Access(AsyncSharedMutex::Guard guard, V& value) : guard_(std::move(guard)), value_(&value) {}
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }
    void unlock() {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    AsyncSharedMutex::Guard guard_;
    V* value_;
  };

  boost::asio::awaitable<Access<T>> write() { co_return Access<T>(co_await mutex_.lock(), value_); }
  boost::asio::awaitable<Access<const T>> read() {
    co_return Access<const T>(co_await mutex_.lock_shared(), value_);
  }

 private:
  AsyncSharedMutex mutex_;
  T value_{};
};

}  // namespace calvenmoor
