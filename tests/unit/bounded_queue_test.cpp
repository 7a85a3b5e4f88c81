#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

// The runtime goes while a consumer waits and a task that holds the last sender is still
// queued: shutting down drops the consumer's wait first and destroys both frames afterwards,
// the sender's first. Its end must not reach the wait that is gone (a null operation).
TEST(BoundedQueue, TheLastSenderMayGoWhileTheRuntimeShutsDown) {
  auto io = std::make_unique<asio::io_context>();
  auto [sender, receiver] = IntQueue::create(io->get_executor(), 3);
  asio::co_spawn(*io, [r = std::move(receiver)]() mutable -> asio::awaitable<void> { (void)co_await r.receive(); },
                 asio::detached);
  io->poll();  // the consumer now waits
  asio::post(*io, [s = std::move(sender)] {});  // never runs
  io->stop();
  io.reset();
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

// A handler that spawns a send and is destroyed before the send runs: the send still
// delivers, holding its own share of the queue (the sanitizer build catches a dangling one).
TEST(BoundedQueue, SendOutlivesTheSenderThatMadeIt) {
  asio::io_context io;
  auto [sender, receiver] = IntQueue::create(io.get_executor(), 2);
  auto handler = std::make_unique<IntQueue::Sender>(std::move(sender));
  auto sent = asio::co_spawn(io, handler->send(7), asio::use_future);
  handler.reset();
  io.run();
  io.restart();
  EXPECT_TRUE(sent.get());
  auto received = run(io, [](IntQueue::Receiver r) -> asio::awaitable<std::optional<int>> {
    co_return co_await r.receive();
  }(std::move(receiver)));
  EXPECT_EQ(received, 7);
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

// What is waiting can be taken without waiting, in order, and taking it makes room.
TEST(BoundedQueue, TakesWhatIsWaitingWithoutWaiting) {
  asio::io_context io;
  auto [sender, receiver] = IntQueue::create(io.get_executor(), 3);
  asio::co_spawn(io, [](IntQueue::Sender s) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await s.send(i));
  }(sender), asio::detached);
  sender = {};
  EXPECT_FALSE(receiver.try_receive());  // nothing sent yet
  auto received = run(io, [](IntQueue::Receiver r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto item = co_await r.receive()) {
      got.push_back(*item);
      while (auto waiting = r.try_receive()) got.push_back(*waiting);
    }
    EXPECT_FALSE(r.try_receive());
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

using SharedIntQueue = BoundedQueue<std::shared_ptr<int>>;

// Sends until a send fails; the result of the failed one is kept.
asio::awaitable<void> send_until_closed(SharedIntQueue::Sender sender, std::optional<bool>* last) {
  for (int i = 0;; ++i) {
    const bool sent = co_await sender.send(std::make_shared<int>(i));
    if (!sent) break;
  }
  *last = false;
}

// A sender waiting for room on a full queue fails as soon as the consumer closes; what was
// queued is released there and then, and every later send fails at once.
TEST(BoundedQueue, ClosingFailsWaitingAndLaterSendsAndDropsWhatIsQueued) {
  asio::io_context io;
  auto [sender, receiver] = SharedIntQueue::create(io.get_executor(), 2);
  auto first = std::make_shared<int>(-1);
  std::weak_ptr<int> queued = first;
  ASSERT_TRUE(run(io, sender.send(std::move(first))));
  std::optional<bool> waiting;
  asio::co_spawn(io, send_until_closed(sender, &waiting), asio::detached);
  io.poll();  // one more fits; the next send waits for room
  ASSERT_FALSE(waiting.has_value());
  EXPECT_FALSE(queued.expired());

  receiver.close();
  EXPECT_TRUE(queued.expired()) << "the queued messages are dropped when the queue closes";
  io.run_for(30s);
  io.restart();
  EXPECT_EQ(waiting, std::optional<bool>(false));
  EXPECT_FALSE(sender.is_open());
  EXPECT_FALSE(run(io, sender.send(std::make_shared<int>(0))));
}

// Many senders on several threads, some waiting and some just starting to send, while the
// consumer closes: every one of them ends.
TEST(BoundedQueue, ClosingEndsEverySenderOnAMultiThreadedRuntime) {
  auto runtime = ProgramRuntime::create(4).value();
  for (int round = 0; round < 200; ++round) {
    auto [sender, receiver] = SharedIntQueue::create(runtime->executor(), 1);
    std::vector<std::optional<bool>> results(8);
    std::vector<std::future<void>> senders;
    for (auto& result : results) {
      senders.push_back(asio::co_spawn(runtime->executor(), send_until_closed(sender, &result), asio::use_future));
    }
    if (round % 2 == 0) std::this_thread::sleep_for(100us);
    receiver.close();
    for (auto& done : senders) ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "round " << round;
  }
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
