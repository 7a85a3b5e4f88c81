#include "util/spawn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/print.hpp"

namespace calvenmoor {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> throws_runtime_error() {
  throw std::runtime_error("disk on fire");
  co_return;
}
asio::awaitable<int> throws_a_number() {
  throw 7;
  co_return 1;
}
asio::awaitable<int> ends_well() { co_return 5; }

// An exception that escapes a task is printed once on the error output, naming the task; a
// task that ends well, also one with a result, prints nothing.
TEST(SpawnTask, ReportsAnEscapedExceptionOnceAndNothingElse) {
  std::vector<std::string> lines;
  set_print_observer([&](bool to_stderr, std::string_view line) {
    lines.push_back((to_stderr ? "err: " : "out: ") + std::string(line));
  });
  asio::io_context io;
  spawn_task(io, throws_runtime_error(), "LAN connection");
  spawn_task(io, throws_a_number(), "sync push");
  spawn_task(io, ends_well(), "beacon");
  io.run();
  set_print_observer({});
  EXPECT_EQ(lines, (std::vector<std::string>{"err: Task LAN connection ended by an exception: disk on fire",
                                             "err: Task sync push ended by an unknown exception"}));
}

// Only the operation_aborted error that a cancelled task's next co_await throws is a
// cancellation; other errors, also other system errors, are printed.
TEST(SpawnTask, OnlyOperationAbortedIsACancellation) {
  struct Case {
    std::exception_ptr escaped;
    bool cancellation;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted, "co_await")), true},
      {std::make_exception_ptr(boost::system::system_error(asio::error::connection_reset)), false},
      {std::make_exception_ptr(std::runtime_error("disk on fire")), false},
      {std::make_exception_ptr(7), false},
  };
  for (const auto& [escaped, cancellation] : cases) EXPECT_EQ(is_cancellation(escaped), cancellation);
}

}  // namespace
}  // namespace calvenmoor
