#pragma once
// The LAN connections that have not authenticated yet, bounded in total and per source
// address, so that strangers cannot take every descriptor and a phone still gets in:
//  - a newcomer from an address that already holds its share closes that address's oldest
//    waiting connection (a stranger who reconnects at once only recycles his own places);
//  - when the total is full, the oldest waiting connection of the address that holds the most
//    is closed, unless the newcomer's address already holds as many: then the newcomer is
//    refused, to be closed at once without reading.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace calvenmoor {

class PendingConnections {
  struct Registry;

 public:
  // A connection's place until it authenticates or ends: released when destroyed.
  class Place {
   public:
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    ~Place() { release(); }

   private:
    friend class PendingConnections;
    void release() noexcept;
    Place(std::shared_ptr<Registry> registry, boost::asio::ip::address source, std::uint64_t id);
    std::shared_ptr<Registry> registry_;
    boost::asio::ip::address source_;
    std::uint64_t id_ = 0;
  };

  // Both bounds are at least 1.
  PendingConnections(std::size_t total, std::size_t per_source);

  // A place for a connection from `source`, or nothing when it must be closed at once.
  // `close` ends the connection when a newcomer takes its place: called at most once, on the
  // newcomer's thread, so it must hand the closing to the connection's own executor.
  std::optional<Place> admit(const boost::asio::ip::address& source, std::function<void()> close);

  // Connections holding a place now.
  std::size_t size() const;

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace calvenmoor
