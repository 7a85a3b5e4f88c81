#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "util/blocking_task.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Never torn down: the blocking pool may still be finishing a completion it handed over.
ProgramRuntime& shared_runtime() {
  static ProgramRuntime* runtime = ProgramRuntime::create(2).value().release();
  return *runtime;
}

// A task cancelled while its blocking call runs gets the call's result, then stops at its
// next wait; repeated many times so a cancellation racing the end of the call would show.
TEST(RunBlocking, CancelledCallerGetsTheResultThenStops) {
  auto& runtime = shared_runtime();
  for (int round = 0; round < 200; ++round) {
    auto strand = asio::make_strand(runtime.executor());
    asio::cancellation_signal signal;
    std::atomic<bool> in_call{false};
    std::promise<std::pair<std::optional<int>, bool>> outcome;
    auto task = [&]() -> asio::awaitable<void> {
      auto call = [&] {
        in_call = true;
        std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 100));
        return 7;
      };
      auto result = co_await run_blocking(call);
      bool stopped = false;
      try {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        stopped = true;
      }
      outcome.set_value({result, stopped});
    };
    asio::co_spawn(strand, task(), asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
    while (!in_call) std::this_thread::yield();
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    auto [result, stopped] = outcome.get_future().get();
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(stopped);
    // The task's teardown ends within the strand's current turn; the signal may go after it.
    std::promise<void> drained;
    asio::post(strand, [&] { drained.set_value(); });
    drained.get_future().wait();
  }
}

TEST(RunBlocking, ThrowingCallGivesNothing) {
  auto task = []() -> asio::awaitable<std::optional<int>> {
    auto call = []() -> int { throw std::runtime_error("no"); };
    co_return co_await run_blocking(call);
  };
  EXPECT_EQ(asio::co_spawn(shared_runtime().executor(), task(), asio::use_future).get(), std::nullopt);
}

// A call's exception is printed as an escaped task's is, once, then nothing comes back.
TEST(RunBlocking, ThrowingCallIsPrinted) {
  struct Case {
    std::function<int()> call;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[]() -> int { throw std::runtime_error("disk on fire"); },
       "err: Task blocking call ended by an exception: disk on fire"},
      {[]() -> int { throw 7; }, "err: Task blocking call ended by an unknown exception"},
  };
  for (const auto& [call, line] : cases) {
    std::vector<std::string> lines;
    set_print_observer([&](bool to_stderr, std::string_view printed) {
      lines.push_back((to_stderr ? "err: " : "out: ") + std::string(printed));
    });
    auto task = [&]() -> asio::awaitable<std::optional<int>> { co_return co_await run_blocking(call); };
    const auto result = asio::co_spawn(shared_runtime().executor(), task(), asio::use_future).get();
    set_print_observer({});
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(lines, std::vector<std::string>{line});
  }
}

// Each runtime's blocking work runs on its own pool, whichever runtime was made last and
// whether another one has gone meanwhile (as the shell's own runtime does beside the
// program's), so tearing one runtime down never waits on another's work.
TEST(RunBlocking, RunsOnThePoolOfTheCallersRuntime) {
  auto first = ProgramRuntime::create(1).value();
  auto on_pool_of = [](ProgramRuntime& caller, ProgramRuntime& pool_owner) {
    auto task = [&]() -> asio::awaitable<std::optional<bool>> {
      co_return co_await run_blocking([&] { return pool_owner.blocking().running_in_this_thread(); });
    };
    return asio::co_spawn(caller.executor(), task(), asio::use_future).get() == std::optional<bool>(true);
  };
  {
    auto second = ProgramRuntime::create(1).value();
    EXPECT_TRUE(on_pool_of(*first, *first));
    EXPECT_TRUE(on_pool_of(*second, *second));
  }
  EXPECT_TRUE(on_pool_of(*first, *first));
}

// A bare io_context has no runtime: its blocking work goes to the process-wide pool.
TEST(RunBlocking, BareContextUsesTheSharedPool) {
  asio::io_context context;
  auto done = asio::co_spawn(context, run_blocking([] { return shared_blocking_pool().running_in_this_thread(); }),
                             asio::use_future);
  context.run();
  EXPECT_EQ(done.get(), std::optional<bool>(true));
}

}  // namespace
}  // namespace calvenmoor
