#pragma once
// A send into a bounded queue (util/bounded_queue.hpp) that waits for room only while the
// consumer keeps taking: once its queue has taken nothing for `stall_limit` (counted from the
// later of its last take and the start of the send), the send is given up and the message
// dropped. A consumer that reads slowly is waited for; one that has stopped is not.
#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace calvenmoor {

enum class SendOutcome { sent, closed, stalled };

// Returns once `sender`'s queue has taken nothing for `limit` since the call or its last take.
template <typename Sender>
boost::asio::awaitable<void> until_stalled(const Sender& sender, std::chrono::steady_clock::duration limit) {
  const auto started = std::chrono::steady_clock::now();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const auto deadline = std::max(started, sender.last_taken()) + limit;
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

template <typename Sender, typename T>
boost::asio::awaitable<SendOutcome> send_unless_stalled(const Sender& sender, T message,
                                                        std::chrono::steady_clock::duration stall_limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto sending = sender.send(std::move(message));
  auto stalling = until_stalled(sender, stall_limit);
  auto outcome = co_await (std::move(sending) || std::move(stalling));
  if (outcome.index() == 1) co_return SendOutcome::stalled;
  co_return std::get<0>(outcome) ? SendOutcome::sent : SendOutcome::closed;
}

}  // namespace calvenmoor
