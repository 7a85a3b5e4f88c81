#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "util/blocking_pool.hpp"

namespace calvenmoor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Calls that never return (as on a mount that stopped answering) hold only their own
// threads: a call posted after them still runs, beyond any fixed number of hung calls that
// a pool of one thread per core would have.
TEST(BlockingPool, CallsAfterHungOnesStillRun) {
  BlockingPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  constexpr int kHung = 64;
  std::atomic<int> hung{0};
  for (int i = 0; i < kHung; ++i) {
    pool.post([&, released] {
      ++hung;
      released.wait();
    });
  }
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return hung == kHung; }));
  release.set_value();
  pool.join();
}

// The bound holds: with every thread taken, a call waits until one is free.
TEST(BlockingPool, AtTheBoundACallWaitsForAFreeThread) {
  BlockingPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch both_running(2);
  for (int i = 0; i < 2; ++i) {
    pool.post([&, released] {
      both_running.count_down();
      released.wait();
    });
  }
  both_running.wait();
  std::atomic<bool> third_ran{false};
  pool.post([&] { third_ran = true; });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(third_ran);
  EXPECT_EQ(pool.thread_count(), 2u);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return third_ran.load(); }));
  pool.join();
}

// Threads that stay idle for the keep-alive end; the pool starts new ones when work comes.
TEST(BlockingPool, IdleThreadsEndAndComeBackWithWork) {
  BlockingPool pool(8, 50ms);
  std::latch all_running(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 4; ++i) {
    pool.post([&, released] {
      all_running.count_down();
      released.wait();
    });
  }
  all_running.wait();
  EXPECT_EQ(pool.thread_count(), 4u);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  std::promise<bool> on_pool;
  pool.post([&] { on_pool.set_value(pool.running_in_this_thread()); });
  EXPECT_TRUE(on_pool.get_future().get());
  EXPECT_FALSE(pool.running_in_this_thread());
}

// A call that throws ends alone; join waits for every call, also those posted by calls.
TEST(BlockingPool, JoinWaitsForEveryCall) {
  BlockingPool pool(3);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    pool.post([&] {
      pool.post([&] { ++done; });
      throw std::runtime_error("fails alone");
    });
  }
  pool.join();
  EXPECT_EQ(done, 20);
}

}  // namespace
}  // namespace calvenmoor
