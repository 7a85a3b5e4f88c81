/*
 * Buffers are heap arrays that a pool lends out and takes back. Destruction or move-assignment
 * returns a pooled buffer through hand_back. When the last buffer in use comes back, the pool
 * starts a timer on the caller's executor, and the callback frees every spare only if nothing was
 * taken in between.
 */
#include "files/chunk_buffers.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "files/command_protocol.hpp"
#include "identity/sealing.hpp"

namespace calvenmoor {

ChunkRange stream_chunk_range(const StreamPlan& plan, std::uint64_t file_size) {
  // With chunk size C, 2C+1 bytes left gives three chunks of at most C bytes. Nothing left (an
  // empty file, or an offset at or past the end) gives one chunk of 0 bytes.
  const std::uint64_t left = file_size > plan.start_offset ? file_size - plan.start_offset : 0;
  const std::uint64_t chunks = std::max<std::uint64_t>(1, left / STREAM_CHUNK_SIZE + (left % STREAM_CHUNK_SIZE != 0));
  return {plan.first_index + chunks, static_cast<std::size_t>(std::min<std::uint64_t>(left, STREAM_CHUNK_SIZE))};
}

ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&& other) noexcept {
  if (this != &other) {
    // The buffer held here goes back to its own pool before the other's bytes are taken over.
    hand_back();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    home_ = std::move(other.home_);
    executor_ = std::move(other.executor_);
  }
  return *this;
}

ChunkBuffer::~ChunkBuffer() { hand_back(); }

void ChunkBuffer::hand_back() {
  // Only a pooled buffer that still owns its bytes is returned; a moved-from or unpooled one is
  // just cleared.
  if (home_ && bytes_) std::exchange(home_, nullptr)->give_back(std::move(bytes_), executor_);
  home_ = nullptr;
  bytes_.reset();
  size_ = 0;
}

std::shared_ptr<ChunkBufferPool> ChunkBufferPool::create(std::size_t pooled_size, std::size_t kept,
                                                         std::chrono::milliseconds idle_release) {
  return std::shared_ptr<ChunkBufferPool>(new ChunkBufferPool(pooled_size, kept, idle_release));
}

ChunkBufferPool::ChunkBufferPool(std::size_t pooled_size, std::size_t kept, std::chrono::milliseconds idle_release)
    : pooled_size_(pooled_size), kept_(kept), idle_release_(idle_release) {}

ChunkBuffer ChunkBufferPool::take(std::size_t size, const boost::asio::any_io_executor& executor) {
  ChunkBuffer buffer;
  buffer.size_ = size;
  // Any other size bypasses the pool: it is not counted in use, and without `home_` it is freed on
  // destruction.
  if (size != pooled_size_) {
    // Not zero-filled: the read overwrites what the stream sends.
    buffer.bytes_ = std::make_unique_for_overwrite<char[]>(size);
    return buffer;
  }
  {
    std::lock_guard lock(mutex_);
    ++in_use_;
    if (!spare_.empty()) {
      buffer.bytes_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!buffer.bytes_) buffer.bytes_ = std::make_unique_for_overwrite<char[]>(size);
  buffer.home_ = shared_from_this();
  buffer.executor_ = executor;
  return buffer;
}

void ChunkBufferPool::give_back(std::unique_ptr<char[]> bytes, const boost::asio::any_io_executor& executor) {
  std::uint64_t idle_since = 0;
  {
    std::lock_guard lock(mutex_);
    --in_use_;
    if (spare_.size() < kept_) spare_.push_back(std::move(bytes));
    // No idle wait starts unless this was the last buffer in use and something is spare. Each idle
    // moment gets a new number, so an older timer can tell it was overtaken.
    if (in_use_ != 0 || spare_.empty()) return;
    idle_since = ++idle_periods_;
  }
  bytes.reset();  // one beyond the bound is freed outside the lock
  // Without an executor nothing schedules the release, and spares stay until a later idle moment.
  if (!executor) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, idle_release_);
  // The capture keeps the timer alive, and the weak pointer lets the pool go first. The error code
  // is ignored, so a cancelled wait still runs the idle check.
  timer->async_wait([pool = weak_from_this(), timer, idle_since](const boost::system::error_code&) {
    if (auto alive = pool.lock()) alive->release_if_idle(idle_since);
  });
}

void ChunkBufferPool::release_if_idle(std::uint64_t idle_since) {
  std::vector<std::unique_ptr<char[]>> released;
  {
    std::lock_guard lock(mutex_);
    // A buffer taken since then (and perhaps given back, starting a new wait) keeps them.
    if (in_use_ != 0 || idle_periods_ != idle_since) return;
    // The swapped-out arrays are freed when `released` leaves scope, after the lock is dropped.
    released.swap(spare_);
  }
}

std::size_t ChunkBufferPool::spare_count() const {
  std::lock_guard lock(mutex_);
  return spare_.size();
}

std::size_t ChunkBufferPool::in_use_count() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

static_assert(kUploadFrameBufferBytes >= STREAM_CHUNK_SIZE + 4096, "a chunk and its header fit an upload buffer");

ChunkBufferPool& upload_frame_buffers() {
  static const auto pool =
      ChunkBufferPool::create(kUploadFrameBufferBytes, kUploadBuffersKept, kDownloadBuffersIdleRelease);
  return *pool;
}

ChunkBufferPool& download_chunk_buffers() {
  static const auto pool =
      ChunkBufferPool::create(kSealTagBytes + STREAM_CHUNK_SIZE, kDownloadBuffersKept, kDownloadBuffersIdleRelease);
  return *pool;
}

}  // namespace calvenmoor
