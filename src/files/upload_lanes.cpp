#include "files/upload_lanes.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/chunk_frame.hpp"
#include "files/chunk_metadata.hpp"
#include "files/upload_receiver.hpp"
#include "util/spawn.hpp"

namespace calvenmoor {
namespace {

// One frame with what handle_upload_chunk needs beside it, as it was when the frame arrived.
struct LaneFrame {
  std::string message;
  std::string device_id;
  std::vector<std::string> shared_roots;
  bool share_entire_pc = false;
};

using Clock = std::chrono::steady_clock;

// A lane's frames wait here; a worker runs while there are any (`running`).
struct Lane {
  std::deque<LaneFrame> frames;
  bool running = false;
  std::optional<Clock::time_point> busy_since;  // the frame in progress began then
  Clock::time_point last_taken = Clock::now();  // when the worker last took a frame
  bool ended = false;                           // stalled or closed: it handles nothing more
};

}  // namespace

struct UploadLanes::Shared {
  boost::asio::any_io_executor executor;
  std::shared_ptr<TransferRegistry> registry;
  UploadOwner owner;
  Report report;
  Clock::duration stall_limit;
  std::mutex mutex;  // guards `lanes`, every lane and `closed`
  std::map<std::string, std::shared_ptr<Lane>> lanes;
  bool closed = false;
};

namespace {

// How often a frame waiting for room in its lane, or a message waiting for the lanes, looks
// again. Both are rare: a file system slower than the network, a message right behind frames.
constexpr std::chrono::milliseconds kLookAgain{2};

boost::asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Handles a lane's frames in order, until none is left; the lane then goes, and a later frame
// of the same id opens a new one.
boost::asio::awaitable<void> run_lane(std::shared_ptr<UploadLanes::Shared> shared, std::string transfer_id,
                                      std::shared_ptr<Lane> lane) {
  for (;;) {
    std::optional<LaneFrame> frame;
    {
      std::lock_guard lock(shared->mutex);
      if (lane->frames.empty() || lane->ended) {
        lane->running = false;
        auto found = shared->lanes.find(transfer_id);
        if (found != shared->lanes.end() && found->second == lane) shared->lanes.erase(found);
        co_return;
      }
      frame.emplace(std::move(lane->frames.front()));
      lane->frames.pop_front();
      lane->last_taken = Clock::now();
      lane->busy_since = lane->last_taken;
    }
    auto result = co_await handle_upload_chunk(frame->message, *shared->registry, shared->owner, frame->device_id,
                                               frame->shared_roots, frame->share_entire_pc);
    if (!result) shared->report(result.error());
    std::lock_guard lock(shared->mutex);
    lane->busy_since.reset();
  }
}

}  // namespace

UploadLanes::UploadLanes(boost::asio::any_io_executor executor, std::shared_ptr<TransferRegistry> registry,
                         UploadOwner owner, Report report, std::chrono::steady_clock::duration stall_limit)
    : shared_(std::make_shared<Shared>()) {
  shared_->executor = std::move(executor);
  shared_->registry = std::move(registry);
  shared_->owner = owner;
  shared_->report = std::move(report);
  shared_->stall_limit = stall_limit;
}

UploadLanes::~UploadLanes() { close(); }

void UploadLanes::close() {
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  for (auto& [id, lane] : shared_->lanes) {
    lane->ended = true;
    lane->frames.clear();
  }
  shared_->lanes.clear();
}

bool UploadLanes::settled() const {
  std::lock_guard lock(shared_->mutex);
  const auto now = Clock::now();
  return std::ranges::all_of(shared_->lanes, [&](const auto& entry) {
    const Lane& lane = *entry.second;
    if (lane.busy_since) return now - *lane.busy_since >= shared_->stall_limit;
    return lane.frames.empty();
  });
}

boost::asio::awaitable<void> UploadLanes::wait_until_settled() const {
  while (!settled()) co_await pause(kLookAgain);
}

boost::asio::awaitable<void> UploadLanes::submit(std::string_view message, std::string device_id,
                                                 std::vector<std::string> shared_roots, bool share_entire_pc) {
  auto parts = split_chunk_frame(message);
  if (!parts) {
    shared_->report(parts.error());
    co_return;
  }
  auto header = parse_chunk_metadata(parts->header);
  if (!header) {
    shared_->report(header.error());
    co_return;
  }
  LaneFrame frame{std::string(message), std::move(device_id), std::move(shared_roots), share_entire_pc};
  const auto waiting_since = Clock::now();
  for (;;) {
    std::shared_ptr<Lane> start_worker;
    bool put = false;
    bool stalled = false;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) co_return;
      auto& slot = shared_->lanes[header->transfer_id];
      if (!slot) slot = std::make_shared<Lane>();
      Lane& lane = *slot;
      if (lane.frames.size() < UPLOAD_LANE_BACKLOG) {
        lane.frames.push_back(std::move(frame));
        put = true;
        if (!lane.running) {
          lane.running = true;
          start_worker = slot;
        }
      } else if (Clock::now() - std::max(waiting_since, lane.last_taken) >= shared_->stall_limit) {
        // The upload's file system has taken nothing for the stall limit: the upload ends.
        stalled = true;
        lane.ended = true;
        lane.frames.clear();
        shared_->lanes.erase(header->transfer_id);
      }
    }
    // Started outside the lock: the spawn may run the worker's first steps here and now.
    if (start_worker) spawn_task(shared_->executor, run_lane(shared_, header->transfer_id, start_worker), "upload");
    if (put) co_return;
    if (stalled) {
      const UploadKey key{shared_->owner, header->transfer_id};
      co_await abandon_upload(*shared_->registry, key);
      co_return;
    }
    co_await pause(kLookAgain);
  }
}

}  // namespace calvenmoor
