#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "util/bounded_queue.hpp"
#include "util/runtime.hpp"

namespace calvenmoor {
namespace {

using namespace std::chrono_literals;
using IntQueue = BoundedQueue<int>;

std::optional<int> receive_one(ProgramRuntime& runtime, IntQueue::Receiver& receiver) {
  return boost::asio::co_spawn(runtime.executor(), receiver.receive(), boost::asio::use_future).get();
}

// A plain thread blocks on a full queue until the consumer makes room; nothing is dropped
// and the order is kept.
TEST(BoundedQueueBlockingSend, WaitsForRoomAndKeepsOrder) {
  auto runtime = ProgramRuntime::create(2).value();
  auto [sender, receiver] = IntQueue::create(runtime->executor(), 2);
  std::atomic<int> sent{0};
  std::thread producer([&, sender = sender] {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(sender.send_blocking(i));
      ++sent;
    }
  });
  // Two fit; the third waits (no timing asserted: we only check it has not got through
  // while nothing was taken).
  while (sent.load() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(receive_one(*runtime, receiver), i);
  producer.join();
}

TEST(BoundedQueueBlockingSend, GivesUpWhenClosedOrStopped) {
  auto runtime = ProgramRuntime::create(1).value();
  auto [sender, receiver] = IntQueue::create(runtime->executor(), 1);
  ASSERT_TRUE(sender.send_blocking(1));

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&, sender = sender] { return sender.send_blocking(2, stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(stopped.get());

  auto closed = std::async(std::launch::async, [sender = sender] { return sender.send_blocking(3); });
  receiver.close();
  EXPECT_FALSE(closed.get());
  EXPECT_FALSE(sender.send_blocking(4));
}

}  // namespace
}  // namespace calvenmoor
