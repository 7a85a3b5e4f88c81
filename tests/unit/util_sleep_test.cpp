#include "util/sleep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace calvenmoor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Outcome {
  bool returned = false;
  bool ended = false;
  std::exception_ptr escaped;
};

asio::awaitable<void> sleep_then_note(std::chrono::steady_clock::duration duration, Outcome& outcome) {
  co_await sleep_for(duration);
  outcome.returned = true;
}

void spawn_sleeper(asio::io_context& io, std::chrono::steady_clock::duration duration, asio::cancellation_signal& signal,
                   Outcome& outcome) {
  asio::co_spawn(io, sleep_then_note(duration, outcome),
                 asio::bind_cancellation_slot(signal.slot(), [&outcome](std::exception_ptr escaped) {
                   outcome.ended = true;
                   outcome.escaped = escaped;
                 }));
}

// A pause that has run its time returns.
TEST(SleepFor, ReturnsOnceTheTimeHasPassed) {
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome outcome;
  spawn_sleeper(io, 1ms, signal, outcome);
  io.run();
  EXPECT_TRUE(outcome.returned);
  EXPECT_FALSE(outcome.escaped);
}

// A cancelled pause ends at once, without an exception: the hour-long timer is still pending
// when the task has finished, and only ready handlers are run.
TEST(SleepFor, ReturnsWithoutAnExceptionWhenCancelled) {
  asio::io_context io;
  asio::cancellation_signal signal;
  Outcome outcome;
  spawn_sleeper(io, 1h, signal, outcome);
  io.poll();
  ASSERT_FALSE(outcome.ended);
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(outcome.ended);
  EXPECT_TRUE(outcome.returned);
  EXPECT_FALSE(outcome.escaped);
}

}  // namespace
}  // namespace calvenmoor
