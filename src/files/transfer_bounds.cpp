#include "files/transfer_bounds.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace calvenmoor {

// One waiting request. A request that goes while it waits (its runtime is shutting down)
// leaves the queue, or hands on the turn it was given and never took.
struct StreamTurns::Waiter {
  Waiter(StreamTurns& turns, const boost::asio::any_io_executor& executor) : turns(turns), given(executor, 1) {}
  ~Waiter() {
    std::lock_guard lock(turns.mutex_);
    if (!turn_given) {
      std::erase(turns.waiting_, this);
    } else if (!turn_taken) {
      --turns.running_;
      turns.hand_on();
    }
  }

  StreamTurns& turns;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> given;
  bool turn_given = false;  // under the mutex
  bool turn_taken = false;  // by the waiting request alone, once given
};

StreamTurns::Turn& StreamTurns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    turns_ = std::move(other.turns_);
  }
  return *this;
}

void StreamTurns::Turn::release() {
  if (!turns_) return;
  {
    std::lock_guard lock(turns_->mutex_);
    --turns_->running_;
    turns_->hand_on();
  }
  turns_.reset();
}

void StreamTurns::hand_on() {
  while (running_ < running_max_ && !waiting_.empty()) {
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    ++running_;
    next->turn_given = true;
    next->given.try_send(boost::system::error_code{});
  }
}

boost::asio::awaitable<std::optional<StreamTurns::Turn>> StreamTurns::wait_for_turn(std::shared_ptr<StreamTurns> turns) {
  Waiter waiter(*turns, co_await boost::asio::this_coro::executor);
  bool runs_now = false;
  bool refused = false;
  {
    std::lock_guard lock(turns->mutex_);
    if (turns->running_ < turns->running_max_ && turns->waiting_.empty()) {
      ++turns->running_;
      waiter.turn_given = waiter.turn_taken = runs_now = true;
    } else if (turns->waiting_.size() >= turns->waiting_max_) {
      waiter.turn_given = waiter.turn_taken = refused = true;  // never queued, nothing to hand on
    } else {
      turns->waiting_.push_back(&waiter);
    }
  }
  if (refused) co_return std::nullopt;
  if (!runs_now) {
    co_await waiter.given.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    waiter.turn_taken = true;
  }
  co_return Turn(std::move(turns));
}

}  // namespace calvenmoor
