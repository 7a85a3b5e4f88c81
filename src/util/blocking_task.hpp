#pragma once
// Runs a blocking function on the blocking pool and resumes the awaiting coroutine on its
// own executor with the result. Nothing comes back when the runtime could not run it.
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/runtime.hpp"

namespace calvenmoor {

template <typename Fn>
boost::asio::awaitable<std::optional<std::invoke_result_t<Fn&>>> run_blocking(Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  try {
    co_return co_await boost::asio::co_spawn(
        blocking_pool(), [fn = std::move(fn)]() mutable -> boost::asio::awaitable<Result> { co_return fn(); },
        boost::asio::use_awaitable);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace calvenmoor
