#pragma once
// The buffers download streams read their chunks into, on both channels. A buffer's bytes are
// left as they are (a read overwrites them at once), and it is only as large as the stream
// needs: a file smaller than a chunk gets a buffer of its own size, taken from the heap.
// Full-chunk buffers (mapped on their own: platform/large_buffers.hpp) go back to one shared
// pool when a stream drops them, so the next stream maps and faults in none; the pool keeps a
// bounded number, and frees every spare one once no buffer has been in use for `idle_release`,
// so the memory of a stream that ended (a phone that vanished) still goes back to the system.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace calvenmoor {

struct StreamPlan;
class ChunkBufferPool;

// The chunks a stream reads: from the plan's first index up to, not including, `end_index`
// (at least one: an empty file still sends chunk 0), each at most `chunk_bytes` long.
struct ChunkRange {
  std::uint64_t end_index;
  std::size_t chunk_bytes;
};
ChunkRange stream_chunk_range(const StreamPlan& plan, std::uint64_t file_size);

// One buffer of `size()` bytes, its contents unspecified. Hands itself back to its pool.
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ChunkBuffer(ChunkBuffer&&) noexcept = default;
  ChunkBuffer& operator=(ChunkBuffer&& other) noexcept;
  ~ChunkBuffer();

  char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  friend class ChunkBufferPool;
  void hand_back();

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::shared_ptr<ChunkBufferPool> home_;  // set for pooled buffers only
  boost::asio::any_io_executor executor_;  // where the pool's idle release runs
};

class ChunkBufferPool : public std::enable_shared_from_this<ChunkBufferPool> {
 public:
  // Buffers of `pooled_size` bytes are kept, at most `kept` spare.
  static std::shared_ptr<ChunkBufferPool> create(std::size_t pooled_size, std::size_t kept,
                                                 std::chrono::milliseconds idle_release);

  // A buffer of `size` bytes (at most the pooled size): a spare one when `size` is the pooled
  // size and one is spare, else a new one. `executor` runs the pool's idle release.
  ChunkBuffer take(std::size_t size, const boost::asio::any_io_executor& executor);

  std::size_t spare_count() const;
  std::size_t in_use_count() const;

 private:
  ChunkBufferPool(std::size_t pooled_size, std::size_t kept, std::chrono::milliseconds idle_release);
  friend class ChunkBuffer;
  void give_back(std::unique_ptr<char[]> bytes, const boost::asio::any_io_executor& executor);
  void release_if_idle(std::uint64_t idle_since);

  const std::size_t pooled_size_;
  const std::size_t kept_;
  const std::chrono::milliseconds idle_release_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> spare_;
  std::size_t in_use_ = 0;
  std::uint64_t idle_periods_ = 0;  // counts the moments the last buffer in use came back
};

// The pool of the download streams: chunk-sized buffers with room for the seal's tag in
// front, as many spare as one stream reads ahead at most, freed after 5 s without a stream.
ChunkBufferPool& download_chunk_buffers();
inline constexpr std::size_t kDownloadBuffersKept = 8;
inline constexpr std::chrono::milliseconds kDownloadBuffersIdleRelease{5000};

// The pool of upload frames waiting in their upload's lane (files/upload_lanes): room for a
// chunk and its header, and spare buffers for two uploads' backlogs, freed after the same 5 s.
ChunkBufferPool& upload_frame_buffers();
inline constexpr std::size_t kUploadFrameBufferBytes = (512 + 16) * 1024;
inline constexpr std::size_t kUploadBuffersKept = 8;

}  // namespace calvenmoor
