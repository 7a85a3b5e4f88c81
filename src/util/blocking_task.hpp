#pragma once
// Runs a blocking function on the blocking pool of the caller's runtime and resumes the awaiting coroutine on its
// own executor with the result. Nothing comes back when the runtime could not run it (the
// function threw, or the caller was cancelled before it started). An exception is printed as
// an escaped task's is, as task "blocking call"; a cancellation prints nothing.
// The call itself is not cancellable: a caller cancelled meanwhile resumes once it has
// finished and stops at its next co_await. (Forwarding the cancellation into the pool, as a
// co_spawn there would, emits it on a pool thread later, racing the end of the call.)
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/runtime.hpp"
#include "util/spawn.hpp"

namespace calvenmoor {

inline constexpr const char* BLOCKING_CALL_TASK_NAME = "blocking call";

template <typename Fn>
boost::asio::awaitable<std::optional<std::invoke_result_t<Fn&>>> run_blocking(Fn fn) {
  using Result = std::optional<std::invoke_result_t<Fn&>>;
  auto initiation = [](auto handler, Fn call) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto work = boost::asio::make_work_guard(executor);
    blocking_pool(executor).post([executor, handler = std::move(handler), call = std::move(call),
                                  work = std::move(work)]() mutable {
      Result result;
      try {
        result.emplace(call());
      } catch (...) {
        report_escaped_exception(BLOCKING_CALL_TASK_NAME, std::current_exception());
      }
      // The work guard travels with the completion: once it is handed over, this thread
      // touches nothing that counts on the caller's runtime still being there.
      boost::asio::dispatch(executor, [handler = std::move(handler), result = std::move(result),
                                       work = std::move(work)]() mutable { std::move(handler)(std::move(result)); });
    });
  };
  try {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
        initiation, boost::asio::use_awaitable, std::move(fn));
  } catch (...) {
    if (!is_cancellation(std::current_exception())) {
      report_escaped_exception(BLOCKING_CALL_TASK_NAME, std::current_exception());
    }
    co_return std::nullopt;
  }
}

}  // namespace calvenmoor
