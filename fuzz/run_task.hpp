#pragma once
// Runs one coroutine to its end on an io_context of its own; a coroutine that throws ends the
// process, so that libFuzzer reports it.
#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace calvenmoor::fuzzing {

inline void run_task(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr error) {
    if (error) std::abort();
  });
  io.run();
}

}  // namespace calvenmoor::fuzzing
