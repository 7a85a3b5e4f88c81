#pragma once
// The LAN connections that have not authenticated yet, bounded in total and per source
// address, so that strangers cannot take every descriptor and a phone still gets in, while
// honest connections that make progress are let finish:
//  - an address holds at most `per_source` connections in progress; a newcomer beyond that
//    takes the place of the address's oldest connection that has made no progress for the
//    quiet period, or else waits unread for a place of its address (at most `per_source`
//    wait per address; a further newcomer closes that address's oldest waiting one). A
//    stranger who reconnects at once thus recycles only his own places, and a burst of honest
//    phones behind one address all get in, one place after another;
//  - everything held (in progress and waiting) counts against `total`: when it is full, the
//    address that holds the most gives up its oldest waiting connection, else its oldest one
//    in progress, unless the newcomer's address already holds as many: then the newcomer is
//    refused, to be closed at once without reading.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/address.hpp>

namespace calvenmoor {

class PendingConnections {
  struct Registry;

 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // A connection's place until it authenticates or ends: released when destroyed, which
  // starts the oldest connection of its address that waits for a place.
  class Place {
   public:
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    ~Place() { release(); }

    // The connection made progress (it opened the WebSocket, a message was read or handled).
    void note_progress() noexcept;

   private:
    friend class PendingConnections;
    void release() noexcept;
    Place(std::shared_ptr<Registry> registry, boost::asio::ip::address source, std::uint64_t id);
    std::shared_ptr<Registry> registry_;
    boost::asio::ip::address source_;
    std::uint64_t id_ = 0;
  };

  // Both bounds are at least 1. A connection is quiet once it has made no progress for
  // `quiet_period` (zero: at once); `clock` defaults to the steady clock.
  PendingConnections(std::size_t total, std::size_t per_source, std::chrono::milliseconds quiet_period = {},
                     Clock clock = {});
  // Connections still waiting for a place are dropped unstarted; nothing starts afterwards.
  ~PendingConnections();
  PendingConnections(const PendingConnections&) = delete;
  PendingConnections& operator=(const PendingConnections&) = delete;

  // Admits a connection from `source`. `start` gets its place: before admit returns, or later,
  // when a place of its address frees (from the thread that releases it). `close` ends the
  // connection when a newcomer takes its place or its turn: called at most once, on the
  // newcomer's thread, so it must hand the closing to the connection's own executor; `start`
  // is then dropped uncalled. False: refused, to be closed at once (neither is called).
  bool admit(const boost::asio::ip::address& source, std::function<void()> close,
             std::function<void(Place)> start);

  // Connections holding a place or waiting for one now.
  std::size_t size() const;

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace calvenmoor
