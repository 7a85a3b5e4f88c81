#include "util/async_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace calvenmoor {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncSharedMutex, ReadersShareWritersExcludeInArrivalOrder) {
  AsyncSharedMutex lock;
  asio::io_context io;
  std::string log;
  auto reader = [&](char name) -> asio::awaitable<void> {
    auto guard = co_await lock.lock_shared();
    log += name;
    co_await yield();
    log += name;
  };
  auto writer = [&](char name) -> asio::awaitable<void> {
    auto guard = co_await lock.lock();
    log += name;
    co_await yield();
    co_await yield();
    log += name;
  };
  // Two readers overlap; the writer waits for both; the reader behind the queued writer waits
  // for the writer (no starvation), and so does the last writer for that reader.
  asio::co_spawn(io, reader('a'), asio::detached);
  asio::co_spawn(io, reader('b'), asio::detached);
  asio::co_spawn(io, writer('W'), asio::detached);
  asio::co_spawn(io, reader('c'), asio::detached);
  asio::co_spawn(io, writer('X'), asio::detached);
  io.run();
  EXPECT_EQ(log, "ababWWccXX");
}

TEST(AsyncSharedMutex, TryLockAndEarlyUnlock) {
  AsyncSharedMutex lock;
  auto reader = lock.try_lock_shared();
  ASSERT_TRUE(reader);
  EXPECT_TRUE(lock.try_lock_shared());  // readers share (released at once)
  EXPECT_FALSE(lock.try_lock());
  reader->unlock();
  EXPECT_FALSE(reader->owns_lock());
  auto writer = lock.try_lock();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(lock.try_lock_shared());
  AsyncSharedMutex::Guard moved = std::move(*writer);
  EXPECT_FALSE(lock.try_lock());
  moved = AsyncSharedMutex::Guard();
  EXPECT_TRUE(lock.try_lock());
}

// A coroutine waiting for the lock when its context goes away is destroyed with the context,
// like one waiting on an Asio object, with what its frame holds; one that was handed the lock
// but never ran gives it back. (A waiter kept by the lock instead outlived the context, and a
// frame holding the lock's owner leaked with it.)
TEST(AsyncSharedMutex, WaitersEndWithTheirContext) {
  for (const bool handed_over : {false, true}) {
    SCOPED_TRACE(handed_over ? "handed the lock, not yet resumed" : "still waiting");
    AsyncSharedMutex lock;
    auto holder = lock.try_lock();
    ASSERT_TRUE(holder);
    auto frame_marker = std::make_shared<int>(0);
    {
      asio::io_context io;
      auto waiter = [&lock](std::shared_ptr<int>) -> asio::awaitable<void> { auto guard = co_await lock.lock(); };
      asio::co_spawn(io, waiter(frame_marker), asio::detached);
      io.poll();  // the waiter is now waiting
      if (handed_over) holder->unlock();
    }
    EXPECT_EQ(frame_marker.use_count(), 1);
    holder->unlock();
    EXPECT_TRUE(lock.try_lock());
  }
}

TEST(AsyncMutex, ExcludesAcrossThreadsWhileHeldOverWaits) {
  AsyncMutex mutex;
  asio::thread_pool pool(4);
  int inside = 0;  // only touched under the mutex
  std::atomic<int> overlaps = 0, done = 0;
  long counter = 0;
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await mutex.lock();
      if (++inside != 1) ++overlaps;
      co_await yield();
      ++counter;
      --inside;
    }
    ++done;
  };
  for (int i = 0; i < 8; ++i) asio::co_spawn(pool, task(), asio::detached);
  pool.join();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counter, 8 * 200);
}

TEST(AsyncSharedGuarded, AccessHoldsTheLock) {
  AsyncSharedGuarded<std::vector<int>> values;
  asio::io_context io;
  std::vector<int> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    {
      auto writable = co_await values.write();
      writable->push_back(1);
      writable->push_back(2);
    }
    auto readable = co_await values.read();
    auto again = co_await values.read();  // two readers at once
    seen = *readable;
    EXPECT_EQ(again->size(), 2u);
  }, asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace calvenmoor
