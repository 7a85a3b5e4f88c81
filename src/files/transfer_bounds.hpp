#pragma once
// What one connection (a LAN connection or a data channel) and one device may hold at once,
// so that no single phone uses up the descriptors, memory or disk that the others need.
// - Downloads: at most STREAMS_RUNNING_PER_CONNECTION streams of one connection run; later
//   requests wait for their turn in arrival order, at most STREAMS_WAITING_PER_CONNECTION of
//   them (a waiting request has opened nothing); a request past both is refused.
// - Uploads: a new upload is refused while its connection has
//   UNFINISHED_UPLOADS_PER_CONNECTION unfinished ones, or its device
//   UNFINISHED_UPLOADS_PER_DEVICE across its connections (the upload receiver checks).
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace calvenmoor {

inline constexpr std::size_t STREAMS_RUNNING_PER_CONNECTION = 4;
inline constexpr std::size_t STREAMS_WAITING_PER_CONNECTION = 64;
inline constexpr std::size_t UNFINISHED_UPLOADS_PER_CONNECTION = 32;
inline constexpr std::size_t UNFINISHED_UPLOADS_PER_DEVICE = 64;

// The turns of one connection's streams. Shared by the connection's requests, each of which
// holds it until its stream ends.
class StreamTurns {
 public:
  explicit StreamTurns(std::size_t running_max = STREAMS_RUNNING_PER_CONNECTION,
                       std::size_t waiting_max = STREAMS_WAITING_PER_CONNECTION)
      : running_max_(running_max), waiting_max_(waiting_max) {}
  StreamTurns(const StreamTurns&) = delete;
  StreamTurns& operator=(const StreamTurns&) = delete;

  // A running stream's turn; dropping it lets the first waiting request run.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept;
    ~Turn() { release(); }

   private:
    friend class StreamTurns;
    explicit Turn(std::shared_ptr<StreamTurns> turns) : turns_(std::move(turns)) {}
    void release();
    std::shared_ptr<StreamTurns> turns_;
  };

  // Runs at once while fewer than `running_max` run and nobody waits; otherwise waits in
  // arrival order. Nothing when `waiting_max` requests already wait: the request is refused.
  static boost::asio::awaitable<std::optional<Turn>> wait_for_turn(std::shared_ptr<StreamTurns> turns);

 private:
  struct Waiter;
  void hand_on();  // mutex_ held: gives free turns to the first waiters

  const std::size_t running_max_;
  const std::size_t waiting_max_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<Waiter*> waiting_;  // each owned by its waiting request, which unlinks it when it goes
};

}  // namespace calvenmoor
