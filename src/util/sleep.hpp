#pragma once
// A coroutine's pause. It ends when `duration` has passed or when the awaiting task is
// cancelled, and never throws: a cancelled task then stops at its next co_await, which throws
// operation_aborted as every co_await of a cancelled task does.
#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace calvenmoor {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace calvenmoor
