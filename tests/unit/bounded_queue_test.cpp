#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "util/channel_message.hpp"

namespace calvenmoor {
namespace {

namespace asio = boost::asio;
using IntQueue = BoundedQueue<int>;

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

}  // namespace
}  // namespace calvenmoor
