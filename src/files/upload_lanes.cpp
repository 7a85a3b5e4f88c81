#include "files/upload_lanes.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/chunk_buffers.hpp"
#include "files/chunk_frame.hpp"
#include "files/chunk_metadata.hpp"
#include "files/upload_receiver.hpp"
#include "util/spawn.hpp"

namespace calvenmoor {
namespace {

// One frame with what handle_upload_chunk needs beside it, as it was when the frame arrived.
// The message is copied into a buffer of the upload frame pool, so that chunk-sized frames
// reuse mapped memory instead of mapping and faulting in each one.
struct LaneFrame {
  ChunkBuffer bytes;  // the message, in its first `size` bytes
  std::size_t size = 0;
  std::string_view message() const { return {bytes.data(), size}; }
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
  explicit Shared(boost::asio::any_io_executor on) : executor(on), doorbell(on, 1) {}
  boost::asio::any_io_executor executor;
  std::shared_ptr<TransferRegistry> registry;
  UploadOwner owner;
  Report report;
  Clock::duration stall_limit;
  std::mutex mutex;  // guards `lanes`, every lane and `closed`
  std::map<std::string, std::shared_ptr<Lane>> lanes;
  bool closed = false;
  // Rung when a lane takes or finishes a frame, or the lanes close: the connection's loop,
  // the only one that waits on the lanes, then looks again. A ring that finds nobody waiting
  // stays in the channel, so none is lost between a look and the wait.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell;
  void ring() { doorbell.try_send(boost::system::error_code{}); }
};

namespace {

// Waits for the doorbell, or until `deadline` (when a lane's frame in progress, or the
// lane a frame waits for, reaches the stall limit).
boost::asio::awaitable<void> wait_for_ring(UploadLanes::Shared& shared, Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::asio::steady_timer timer(shared.executor, deadline);
  co_await (shared.doorbell.async_receive(kAwait) || timer.async_wait(kAwait));
}

// Frames at least this large go into a pooled buffer; smaller ones take their own.
constexpr std::size_t kPooledFrameAtLeast = 64 * 1024;

ChunkBuffer copy_frame(std::string_view message, const boost::asio::any_io_executor& executor) {
  ChunkBufferPool& pool = upload_frame_buffers();
  const bool pooled = message.size() >= kPooledFrameAtLeast && message.size() <= kUploadFrameBufferBytes;
  ChunkBuffer buffer = pool.take(pooled ? kUploadFrameBufferBytes : message.size(), executor);
  std::copy(message.begin(), message.end(), buffer.data());
  return buffer;
}

// Handles a lane's frames in order, until none is left; the lane then goes, and a later frame
// of the same id opens a new one.
boost::asio::awaitable<void> run_lane(std::shared_ptr<UploadLanes::Shared> shared, std::string transfer_id,
                                      std::shared_ptr<Lane> lane) {
  // A spawn runs its first steps in the spawning thread, here the connection's: the lane goes
  // to another worker of the runtime first, so that a write that hangs holds that worker, not
  // the connection. (Having switched, the spawn's end also posts nothing more.)
  co_await boost::asio::post(shared->executor, boost::asio::use_awaitable);
  for (;;) {
    std::optional<LaneFrame> frame;
    {
      std::lock_guard lock(shared->mutex);
      if (lane->frames.empty() || lane->ended) {
        lane->running = false;
        auto found = shared->lanes.find(transfer_id);
        if (found != shared->lanes.end() && found->second == lane) shared->lanes.erase(found);
        co_return;  // the last ring came with the last frame
      }
      frame.emplace(std::move(lane->frames.front()));
      lane->frames.pop_front();
      lane->last_taken = Clock::now();
      lane->busy_since = lane->last_taken;
    }
    shared->ring();  // room in the lane
    auto result = co_await handle_upload_chunk(frame->message(), *shared->registry, shared->owner, frame->device_id,
                                               frame->shared_roots, frame->share_entire_pc);
    frame.reset();  // its buffer goes back to the pool
    if (!result) shared->report(result.error());
    {
      std::lock_guard lock(shared->mutex);
      lane->busy_since.reset();
    }
    shared->ring();  // the frame is handled
  }
}

}  // namespace

UploadLanes::UploadLanes(boost::asio::any_io_executor executor, std::shared_ptr<TransferRegistry> registry,
                         UploadOwner owner, Report report, std::chrono::steady_clock::duration stall_limit)
    : shared_(std::make_shared<Shared>(std::move(executor))) {
  shared_->registry = std::move(registry);
  shared_->owner = owner;
  shared_->report = std::move(report);
  shared_->stall_limit = stall_limit;
}

UploadLanes::~UploadLanes() { close(); }

void UploadLanes::close() {
  std::deque<LaneFrame> dropped;  // their buffers go back outside the lock
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    for (auto& [id, lane] : shared_->lanes) {
      lane->ended = true;
      std::ranges::move(lane->frames, std::back_inserter(dropped));
      lane->frames.clear();
    }
    shared_->lanes.clear();
  }
  shared_->ring();
}

std::optional<std::chrono::steady_clock::time_point> UploadLanes::unsettled_until() const {
  std::lock_guard lock(shared_->mutex);
  const auto now = Clock::now();
  std::optional<Clock::time_point> until;
  for (const auto& [id, lane] : shared_->lanes) {
    Clock::time_point lane_until = Clock::time_point::max();  // frames wait for a worker about to take them
    if (lane->busy_since) {
      lane_until = *lane->busy_since + shared_->stall_limit;
      if (now >= lane_until) continue;  // its file system does not answer: not waited for
    } else if (lane->frames.empty()) {
      continue;
    }
    until = std::min(until.value_or(lane_until), lane_until);
  }
  return until;
}

boost::asio::awaitable<void> UploadLanes::wait_until_settled() const {
  while (auto until = unsettled_until()) co_await wait_for_ring(*shared_, *until);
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
  LaneFrame frame{copy_frame(message, shared_->executor), message.size(), std::move(device_id),
                  std::move(shared_roots), share_entire_pc};
  const auto waiting_since = Clock::now();
  for (;;) {
    std::shared_ptr<Lane> start_worker;
    bool put = false;
    bool stalled = false;
    Clock::time_point stalls_at;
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
      } else if (stalls_at = std::max(waiting_since, lane.last_taken) + shared_->stall_limit;
                 Clock::now() >= stalls_at) {
        // The upload's file system has taken nothing for the stall limit: the upload ends.
        stalled = true;
        lane.ended = true;
        lane.frames.clear();
        shared_->lanes.erase(header->transfer_id);
      }
    }
    // Started outside the lock: the spawn runs the worker's first steps here and now.
    if (start_worker) spawn_task(shared_->executor, run_lane(shared_, header->transfer_id, start_worker), "upload");
    if (put) co_return;
    if (stalled) {
      const UploadKey key{shared_->owner, header->transfer_id};
      co_await abandon_upload(*shared_->registry, key);
      co_return;
    }
    co_await wait_for_ring(*shared_, stalls_at);
  }
}

}  // namespace calvenmoor
