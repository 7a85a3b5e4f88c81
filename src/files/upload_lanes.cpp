#include "files/upload_lanes.hpp"

#include <algorithm>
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
#include "util/bounded_queue.hpp"
#include "util/spawn.hpp"
#include "util/stalled_send.hpp"

namespace calvenmoor {
namespace {

// One frame with what handle_upload_chunk needs beside it, as it was when the frame arrived.
struct LaneFrame {
  std::string message;
  std::string device_id;
  std::vector<std::string> shared_roots;
  bool share_entire_pc = false;
};

using LaneQueue = BoundedQueue<LaneFrame>;

struct Lane {
  LaneQueue::Sender frames;
  int waiting_senders = 0;  // submits waiting for room: the lane stays while there are any
  std::size_t unfinished = 0;  // frames submitted and not yet handled or dropped
  std::optional<std::chrono::steady_clock::time_point> busy_since;  // the frame in progress began then
  bool ended = false;       // stalled or closed: what it still holds is dropped
};

}  // namespace

struct UploadLanes::Shared {
  boost::asio::any_io_executor executor;
  std::shared_ptr<TransferRegistry> registry;
  UploadOwner owner;
  Report report;
  std::chrono::steady_clock::duration stall_limit;
  std::mutex mutex;  // guards `lanes` and every lane's counters
  std::map<std::string, std::shared_ptr<Lane>> lanes;
  bool closed = false;
};

namespace {

// Handles one lane's frames in order. The lane goes once its queue is empty and no submit
// waits to add to it; a later frame of the same id opens a new one.
boost::asio::awaitable<void> run_lane(std::shared_ptr<UploadLanes::Shared> shared, std::string transfer_id,
                                      std::shared_ptr<Lane> lane, LaneQueue::Receiver frames) {
  for (;;) {
    std::optional<LaneFrame> frame;
    bool ended = false;
    {
      std::lock_guard lock(shared->mutex);
      frame = frames.try_receive();
      if (!frame && lane->waiting_senders == 0) {
        auto found = shared->lanes.find(transfer_id);
        if (found != shared->lanes.end() && found->second == lane) shared->lanes.erase(found);
        co_return;
      }
      ended = lane->ended;
    }
    if (!frame) {
      frame = co_await frames.receive();  // a submit is putting its frame
      if (!frame) co_return;
    }
    if (!ended) {
      {
        std::lock_guard lock(shared->mutex);
        lane->busy_since = std::chrono::steady_clock::now();
      }
      auto result = co_await handle_upload_chunk(frame->message, *shared->registry, shared->owner, frame->device_id,
                                                 frame->shared_roots, frame->share_entire_pc);
      if (!result) shared->report(result.error());
    }
    std::lock_guard lock(shared->mutex);
    lane->busy_since.reset();
    --lane->unfinished;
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
  std::map<std::string, std::shared_ptr<Lane>> lanes;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    for (auto& [id, lane] : shared_->lanes) lane->ended = true;
    lanes.swap(shared_->lanes);
  }
  // Their senders go here: each lane's queue ends behind what it holds, which is dropped.
}

bool UploadLanes::settled() const {
  std::lock_guard lock(shared_->mutex);
  const auto now = std::chrono::steady_clock::now();
  return std::ranges::all_of(shared_->lanes, [&](const auto& entry) {
    const Lane& lane = *entry.second;
    return lane.unfinished == 0 || (lane.busy_since && now - *lane.busy_since >= shared_->stall_limit);
  });
}

boost::asio::awaitable<void> UploadLanes::wait_until_settled() const {
  if (settled()) co_return;
  // Rarely waited for long (a message right behind an upload's last frames): looked at often.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!settled()) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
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
  std::shared_ptr<Lane> lane;
  std::optional<LaneQueue::Receiver> new_lane;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) co_return;
    auto& slot = shared_->lanes[header->transfer_id];
    if (!slot) {
      auto [sender, receiver] = LaneQueue::create(shared_->executor, UPLOAD_LANE_BACKLOG);
      slot = std::make_shared<Lane>();
      slot->frames = std::move(sender);
      new_lane.emplace(std::move(receiver));
    }
    lane = slot;
    ++lane->waiting_senders;  // the lane stays until this frame is in it
    ++lane->unfinished;
  }
  // Started outside the lock: the spawn may run the lane's first steps here and now.
  if (new_lane) {
    spawn_task(shared_->executor, run_lane(shared_, header->transfer_id, lane, std::move(*new_lane)), "upload");
  }
  LaneFrame frame{std::string(message), std::move(device_id), std::move(shared_roots), share_entire_pc};
  auto sending = send_unless_stalled(lane->frames, std::move(frame), shared_->stall_limit);
  const SendOutcome outcome = co_await std::move(sending);
  {
    std::lock_guard lock(shared_->mutex);
    --lane->waiting_senders;
    if (outcome == SendOutcome::sent) co_return;
    --lane->unfinished;  // dropped
    if (outcome != SendOutcome::stalled) co_return;
    // The upload's file system has taken nothing for the stall limit: the upload ends.
    lane->ended = true;
    auto found = shared_->lanes.find(header->transfer_id);
    if (found != shared_->lanes.end() && found->second == lane) shared_->lanes.erase(found);
  }
  const UploadKey key{shared_->owner, header->transfer_id};
  co_await abandon_upload(*shared_->registry, key);
}

}  // namespace calvenmoor
