#pragma once
// Refused handshakes are paced, so that a stranger's flood of them costs the daemon little
// and a paired phone's handshake still goes through at once, while a connection stays open
// for the phone's next try (for instance with the token it has just scanned):
//  - a connection's first few refused handshakes are checked at once; past those, its next
//    handshake waits until `connection_interval` after its last refusal;
//  - refusals from one address may come at `address_rate` a second, in bursts of up to
//    `address_burst`; past that, the address's next handshakes wait their turn one after
//    another at that rate. An accepted handshake costs nothing.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "util/clock.hpp"

namespace calvenmoor {

struct HandshakePacingLimits {
  std::size_t free_refusals_per_connection = 3;
  std::chrono::milliseconds connection_interval{1000};
  double address_rate = 8;  // refusals a second
  std::size_t address_burst = 16;
};

// The turns of each address, shared by all connections of a daemon. Thread-safe.
class AddressPaces {
 public:
  explicit AddressPaces(HandshakePacingLimits limits = {});

  const HandshakePacingLimits& limits() const { return limits_; }

  // How long a handshake from `source` waits before it is checked. A handshake that waits has
  // taken its turn: its refusal is counted already.
  struct Turn {
    std::chrono::steady_clock::duration wait{};
    bool counted = false;
  };
  Turn take_turn(const boost::asio::ip::address& source, MonotonicTime now);
  // A refusal of a handshake that did not wait.
  void count_refusal(const boost::asio::ip::address& source, MonotonicTime now);

 private:
  // What one refusal costs an address: 1 / address_rate seconds.
  std::chrono::steady_clock::duration refusal_cost() const;
  void forget_idle(MonotonicTime now);

  HandshakePacingLimits limits_;
  std::mutex mutex_;
  // Each address's refusals, as the time by which the rate has paid for all of them: a
  // handshake goes at once while that lies at most a burst ahead.
  std::map<boost::asio::ip::address, MonotonicTime> busy_until_;
};

// The daemon's table, for every connection it accepts.
std::shared_ptr<AddressPaces> lan_address_paces();

// One connection's pace. Used by the connection's own task only.
class HandshakePace {
 public:
  HandshakePace(std::shared_ptr<AddressPaces> addresses, boost::asio::ip::address source);

  // How long the next handshake waits before it is checked, taking its address turn.
  std::chrono::steady_clock::duration before_check(MonotonicTime now);
  // The outcome of that handshake.
  void after_check(bool refused, MonotonicTime now);

 private:
  std::shared_ptr<AddressPaces> addresses_;
  boost::asio::ip::address source_;
  std::size_t refusals_ = 0;
  MonotonicTime last_refusal_{};
  bool turn_counted_ = false;
};

}  // namespace calvenmoor
