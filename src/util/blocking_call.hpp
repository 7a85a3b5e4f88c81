#pragma once
// Runs one blocking call (file opening, status, reads) on the blocking pool and resumes the
// calling coroutine on its own executor with the result, so the runtime's workers never
// block. The call itself is not cancellable: a caller cancelled meanwhile resumes once it has
// finished and stops at its next co_await. (Forwarding the cancellation into the pool would
// emit it there later, racing the end of the call.)
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/runtime.hpp"

namespace calvenmoor {

template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  co_return co_await boost::asio::co_spawn(
      blocking_pool(), [fn = std::move(fn)]() mutable -> boost::asio::awaitable<Result> { co_return fn(); },
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace calvenmoor
