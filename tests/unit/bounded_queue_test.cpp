#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "util/channel_message.hpp"
#include "util/runtime.hpp"

namespace calvenmoor {
namespace {

namespace asio = boost::asio;
using IntQueue = BoundedQueue<int>;
using namespace std::chrono_literals;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  io.restart();
  return future.get();
}

TEST(BoundedQueue, DeliversQueuedMessagesAfterTheLastSenderIsGone) {
  asio::io_context io;
  auto [sender, receiver] = IntQueue::create(io.get_executor(), 3);
  auto received = run(io, [](IntQueue::Sender s, IntQueue::Receiver r) -> asio::awaitable<std::vector<int>> {
    for (int i = 0; i < 3; ++i) co_await s.send(i);  // fills the queue completely
    s = {};                                          // the last sender is released
    std::vector<int> got;
    while (auto item = co_await r.receive()) got.push_back(*item);
    co_return got;
  }(std::move(sender), std::move(receiver)));
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2}));
}

TEST(BoundedQueue, SenderWaitsForRoomThenSendsInOrder) {
  asio::io_context io;
  auto [sender, receiver] = IntQueue::create(io.get_executor(), 2);
  asio::co_spawn(io, [](IntQueue::Sender s) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await s.send(i));
  }(sender), asio::detached);
  sender = {};
  auto received = run(io, [](IntQueue::Receiver r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto item = co_await r.receive()) got.push_back(*item);
    co_return got;
  }(std::move(receiver)));
  ASSERT_EQ(received.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(received[i], i);
}

TEST(BoundedQueue, SendsFailOnceTheConsumerHasGone) {
  asio::io_context io;
  auto [sender, receiver] = IntQueue::create(io.get_executor(), 1);
  MessageSender copy;
  {
    auto dropped = std::move(receiver);
  }
  EXPECT_FALSE(sender.is_open());
  EXPECT_FALSE(run(io, sender.send(1)));
  EXPECT_FALSE(run(io, copy.send(ChannelMessage::text("x")))) << "an empty sender never sends";
}

TEST(BoundedQueue, SameQueueComparesTheUnderlyingQueue) {
  asio::io_context io;
  auto [a, ra] = IntQueue::create(io.get_executor(), 1);
  auto [b, rb] = IntQueue::create(io.get_executor(), 1);
  IntQueue::Sender a2 = a;
  EXPECT_TRUE(a.same_queue(a2));
  EXPECT_FALSE(a.same_queue(b));
}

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
