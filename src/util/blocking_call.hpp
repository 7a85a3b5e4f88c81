#pragma once
// Runs one blocking call (file opening, status, reads) on the blocking pool and resumes the
// calling coroutine on its own executor with the result, so the runtime's workers never
// block. A cancelled caller still waits for the call to finish, then stops at its next wait.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/runtime.hpp"

namespace calvenmoor {

template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  co_return co_await boost::asio::co_spawn(
      blocking_pool(), [fn = std::move(fn)]() mutable -> boost::asio::awaitable<Result> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace calvenmoor
