#include "util/spawn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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

}  // namespace
}  // namespace calvenmoor
