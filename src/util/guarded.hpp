#pragma once
// A value behind its own blocking lock. All access goes through a callback, so a
// lock is never held past the statement that needs it, and never across co_await.
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace calvenmoor {

template <typename T, typename Mutex = std::mutex>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Shared access (a read lock where Mutex is a reader-writer lock).
  template <typename Fn>
  decltype(auto) read(Fn&& fn) const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      std::shared_lock lock(mutex_);
      return std::forward<Fn>(fn)(std::as_const(value_));
    } else {
      std::lock_guard lock(mutex_);
      return std::forward<Fn>(fn)(std::as_const(value_));
    }
  }

  // Exclusive access.
  template <typename Fn>
  decltype(auto) write(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  T copy() const {
    return read([](const T& v) { return v; });
  }

  void set(T value) {
    write([&](T& v) { v = std::move(value); });
  }

 private:
  mutable Mutex mutex_;
  T value_{};
};

template <typename T>
using SharedGuarded = Guarded<T, std::shared_mutex>;

}  // namespace calvenmoor
