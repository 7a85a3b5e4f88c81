#pragma once
// The uploads of one connection (or data channel), each on a lane of its own, so that an
// upload whose file system stops answering holds up only itself: the connection hands a
// frame to its upload's lane and reads on (PINGs, commands, other uploads).
//  - Frames of one transfer id are handled in arrival order, one at a time, by
//    `handle_upload_chunk`; failures go to `report`.
//  - A lane holds up to UPLOAD_LANE_BACKLOG frames. A frame for a full lane waits for room,
//    so an upload's file system paces its phone, for as long as the lane keeps taking
//    frames; a lane that takes nothing for the stall limit is ended: its upload is abandoned
//    and its frames dropped (later frames of that id find no upload).
//  - A lane's worker runs only while the lane holds frames.
//  - A frame that does not parse is reported at once.
//  - `wait_until_settled` keeps the connection's messages in order: it returns once every
//    frame handed over so far has been handled, except those of an upload whose frame in
//    progress has taken the stall limit already (its file system does not answer).
//  - `close` (and the destructor) ends every lane: frames still waiting are dropped, a frame
//    in progress finishes on its own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "files/transfer_registry.hpp"

namespace calvenmoor {

inline constexpr std::size_t UPLOAD_LANE_BACKLOG = 4;
inline constexpr std::chrono::seconds UPLOAD_LANE_STALL_LIMIT{10};

class UploadLanes {
 public:
  using Report = std::function<void(const std::string& failure)>;
  // Lanes run on `executor`; `device_id` is the device the connection authenticated.
  UploadLanes(boost::asio::any_io_executor executor, std::shared_ptr<TransferRegistry> registry, UploadOwner owner,
              Report report, std::chrono::steady_clock::duration stall_limit = UPLOAD_LANE_STALL_LIMIT);
  ~UploadLanes();
  UploadLanes(const UploadLanes&) = delete;
  UploadLanes& operator=(const UploadLanes&) = delete;

  // Hands `message` (a whole binary message) to its upload's lane; `shared_roots` and
  // `share_entire_pc` as handle_upload_chunk takes them.
  boost::asio::awaitable<void> submit(std::string_view message, std::string device_id,
                                      std::vector<std::string> shared_roots, bool share_entire_pc);
  boost::asio::awaitable<void> wait_until_settled() const;
  void close();

  struct Shared;

 private:
  // Until when the connection waits for the lanes (a frame in progress reaching the stall
  // limit, or time_point::max), or nothing when every frame handed over is handled.
  std::optional<std::chrono::steady_clock::time_point> unsettled_until() const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace calvenmoor
