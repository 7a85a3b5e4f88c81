#include "lan/handshake_pacing.hpp"

#include <algorithm>

namespace calvenmoor {
namespace {

// The table is swept of addresses whose budget is whole again once it holds this many.
constexpr std::size_t kSweepAbove = 256;

}  // namespace

AddressPaces::AddressPaces(HandshakePacingLimits limits) : limits_(limits) {
  limits_.address_rate = std::max(limits_.address_rate, 0.001);
  limits_.address_burst = std::max<std::size_t>(limits_.address_burst, 1);
}

std::chrono::steady_clock::duration AddressPaces::refusal_cost() const {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / limits_.address_rate));
}

AddressPaces::Turn AddressPaces::take_turn(const boost::asio::ip::address& source, MonotonicTime now) {
  std::lock_guard lock(mutex_);
  const auto found = busy_until_.find(source);
  if (found == busy_until_.end()) return {};
  const auto busy_until = std::max(found->second, now);
  const auto burst = refusal_cost() * static_cast<long>(limits_.address_burst);
  // A refusal now would still lie within the burst.
  if (busy_until + refusal_cost() - now <= burst) return {};
  // Over its budget: this handshake goes at its turn, counted as refused, and the next one
  // waiting after it.
  found->second = busy_until + refusal_cost();
  return {found->second - burst - now, true};
}

void AddressPaces::count_refusal(const boost::asio::ip::address& source, MonotonicTime now) {
  std::lock_guard lock(mutex_);
  if (busy_until_.size() >= kSweepAbove) forget_idle(now);
  auto& busy_until = busy_until_[source];
  busy_until = std::max(busy_until, now) + refusal_cost();
}

void AddressPaces::forget_idle(MonotonicTime now) {
  std::erase_if(busy_until_, [now](const auto& entry) { return entry.second <= now; });
}

std::shared_ptr<AddressPaces> lan_address_paces() {
  static const auto paces = std::make_shared<AddressPaces>();
  return paces;
}

HandshakePace::HandshakePace(std::shared_ptr<AddressPaces> addresses, boost::asio::ip::address source)
    : addresses_(std::move(addresses)), source_(std::move(source)) {}

std::chrono::steady_clock::duration HandshakePace::before_check(MonotonicTime now) {
  std::chrono::steady_clock::duration wait{};
  if (refusals_ >= addresses_->limits().free_refusals_per_connection) {
    wait = std::max(wait, last_refusal_ + addresses_->limits().connection_interval - now);
  }
  // The connection's own wait comes first; the address's turn is taken for the time after it.
  const auto turn = addresses_->take_turn(source_, now + wait);
  turn_counted_ = turn.counted;
  return wait + turn.wait;
}

void HandshakePace::after_check(bool refused, MonotonicTime now) {
  if (!refused) return;
  ++refusals_;
  last_refusal_ = now;
  if (!turn_counted_) addresses_->count_refusal(source_, now);
}

}  // namespace calvenmoor
