#pragma once
// Runs one blocking call (file opening, status, reads) on the blocking pool and resumes the
// calling coroutine on its own executor with the result, so the runtime's workers never
// block. The call itself is not cancellable: a caller cancelled meanwhile resumes once it has
// finished and stops at its next co_await. The result type must be default-constructible; an
// exception thrown by the call is rethrown in the caller.
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/runtime.hpp"

namespace calvenmoor {

template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  auto initiation = [](auto handler, Fn call) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(blocking_pool(), [handler = std::move(handler), call = std::move(call),
                                        work = std::move(work)]() mutable {
      std::exception_ptr error;
      Result result{};
      try {
        result = call();
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = work.get_executor();
      boost::asio::dispatch(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    });
  };
  using Signature = void(std::exception_ptr, Result);
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      initiation, boost::asio::use_awaitable, std::move(fn));
}

}  // namespace calvenmoor
