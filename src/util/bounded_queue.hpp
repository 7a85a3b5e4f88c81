#pragma once
// A bounded multi-producer, single-consumer queue of the asynchronous runtime.
//  - `Sender::send` waits for room; it fails (returns false) once the consumer has gone.
//  - `Sender::last_taken` is when the consumer last took a message (or the queue's creation),
//    so a producer can tell a consumer that reads slowly from one that has stopped.
//  - `Sender::send_blocking` is the same for a thread outside the runtime: it blocks the
//    calling thread while the queue is full (or until its stop token is triggered).
//  - When the last copy of the `Sender` is released, the consumer still receives what was
//    queued before, then `receive` answers nothing: the queue is closed for it.
//  - Destroying the `Receiver` (or calling `close`) closes the queue for every producer:
//    sends waiting for room fail at once, later sends fail, and what is still queued is
//    dropped (its memory released) there and then.
// Built on Asio's concurrent_channel, whose own close() drops buffered messages: the end
// of the producers is therefore signalled by an empty item queued behind the messages, or,
// where the buffer is full, by a flag that the consumer checks once it has drained it.
// The channel's close() also leaves senders that wait for room waiting for ever, so closing
// cancels them first; every send starts under `room_mutex`, so none can start waiting
// between the cancel and the close.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace calvenmoor {

// Tells the queues and lock waiters of one execution context that it is shutting down. Shutting down abandons
// the operations pending on every channel and destroys the coroutine frames waiting on them
// later, in any order: a queue's last sender may go after its channel has dropped a waiting
// receive, where signalling the end would reach an operation that no longer exists. Made
// after a queue's channel, so it shuts down before the channels' own service.
class QueueShutdownWatch : public boost::asio::execution_context::service {
 public:
  using key_type = QueueShutdownWatch;
  static inline boost::asio::execution_context::id id;
  explicit QueueShutdownWatch(boost::asio::execution_context& context) : service(context) {}
  const std::shared_ptr<std::atomic<bool>> shutting_down = std::make_shared<std::atomic<bool>>(false);

 private:
  void shutdown() override { shutting_down->store(true); }
};

template <typename T>
class BoundedQueue {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

  struct Shared {
    Shared(boost::asio::any_io_executor executor, std::size_t capacity)
        : channel(executor, capacity),
          context_shutting_down(
              boost::asio::use_service<QueueShutdownWatch>(boost::asio::query(executor, boost::asio::execution::context))
                  .shutting_down) {}
    Channel channel;
    const std::shared_ptr<std::atomic<bool>> context_shutting_down;
    std::atomic<bool> producers_gone{false};
    std::atomic<std::chrono::steady_clock::rep> last_taken{std::chrono::steady_clock::now().time_since_epoch().count()};
    void mark_taken() { last_taken.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

    // Wakes blocked `send_blocking` callers once room appears or the queue closes. The
    // count is raised before the sender's last try, so a consumer that frees a slot after
    // that try sees it and notifies. Also held while a send starts and while the queue closes.
    std::mutex room_mutex;
    std::condition_variable_any room;
    std::atomic<int> blocked_senders{0};
    void notify_room() {
      if (blocked_senders.load() == 0) return;
      std::lock_guard lock(room_mutex);
      room.notify_all();
    }
  };

  // Held by every copy of one Sender family; its end is the end of the producers.
  struct ProducerToken {
    explicit ProducerToken(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    ~ProducerToken() {
      shared->producers_gone.store(true);
      if (shared->context_shutting_down->load()) return;  // nobody will receive any more
      shared->channel.try_send(boost::system::error_code{}, std::nullopt);
    }
    std::shared_ptr<Shared> shared;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    // Enqueues one message, waiting while the queue is full. False: the queue is closed
    // and the message was dropped.
    // The coroutine keeps its own copy of the token: it starts only when awaited, and this
    // Sender may be gone by then (a handler spawned the send and was destroyed).
    boost::asio::awaitable<bool> send(T message) const { return send_with(token_, std::move(message)); }
    // Enqueues one message from a plain thread, blocking it while the queue is full. False:
    // the queue is closed, or `stop` was triggered first; the message was dropped.
    bool send_blocking(T message, std::stop_token stop = {}) const {
      if (!token_) return false;
      Shared& shared = *token_->shared;
      std::optional<T> item(std::move(message));
      std::unique_lock lock(shared.room_mutex);
      ++shared.blocked_senders;
      bool sent = false;
      shared.room.wait(lock, stop, [&] {
        // try_send moves from the item only when it succeeds.
        sent = shared.channel.try_send(boost::system::error_code{}, std::move(item));
        return sent || !shared.channel.is_open();
      });
      --shared.blocked_senders;
      return sent;
    }
    bool is_open() const { return token_ && token_->shared->channel.is_open(); }
    std::chrono::steady_clock::time_point last_taken() const {
      using Clock = std::chrono::steady_clock;
      if (!token_) return Clock::time_point::min();
      return Clock::time_point(Clock::duration(token_->shared->last_taken.load()));
    }
    // Two senders are the same when they feed the same queue.
    bool same_queue(const Sender& other) const {
      return token_ && other.token_ && token_->shared == other.token_->shared;
    }
    explicit operator bool() const { return token_ != nullptr; }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<ProducerToken> token) : token_(std::move(token)) {}
    static boost::asio::awaitable<bool> send_with(std::shared_ptr<ProducerToken> producer, T message) {
      if (!producer) co_return false;
      auto start_send = [shared = producer->shared](auto handler, std::optional<T> item) {
        std::lock_guard lock(shared->room_mutex);
        // On a closed channel the send completes at once with an error.
        shared->channel.async_send(boost::system::error_code{}, std::move(item), std::move(handler));
      };
      auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
      auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          start_send, token, std::optional<T>(std::move(message)));
      co_return !ec;
    }
    std::shared_ptr<ProducerToken> token_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() { close(); }

    // The next message, or nothing once every sender is gone and the queue is drained
    // (or the queue was closed).
    boost::asio::awaitable<std::optional<T>> receive() {
      if (!shared_ || !shared_->channel.is_open()) co_return std::nullopt;
      if (shared_->producers_gone.load() && !shared_->channel.ready()) co_return std::nullopt;
      auto [ec, item] =
          co_await shared_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      shared_->notify_room();
      if (ec || !item) co_return std::nullopt;
      shared_->mark_taken();
      co_return std::move(item);
    }

    // The next message if one is waiting now; nothing otherwise.
    std::optional<T> try_receive() {
      if (!shared_ || !shared_->channel.is_open()) return std::nullopt;
      std::optional<T> got;
      shared_->channel.try_receive([&got](boost::system::error_code ec, std::optional<T> item) {
        if (!ec) got = std::move(item);
      });
      if (got) {
        shared_->mark_taken();
        shared_->notify_room();
      }
      return got;
    }

    void close() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->room_mutex);
        Channel& channel = shared_->channel;
        if (channel.is_open()) {
          channel.cancel();  // fails the sends that wait for room; their handlers are posted
          while (channel.try_receive([](boost::system::error_code, std::optional<T>) {})) {
          }
          channel.close();
        }
        shared_->room.notify_all();
      }
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> create(boost::asio::any_io_executor executor, std::size_t capacity) {
    auto shared = std::make_shared<Shared>(std::move(executor), capacity);
    return {Sender(std::make_shared<ProducerToken>(shared)), Receiver(shared)};
  }
};

}  // namespace calvenmoor
