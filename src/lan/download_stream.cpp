#include "lan/download_stream.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/chunk_buffers.hpp"
#include "files/command_protocol.hpp"
#include "files/stream_file.hpp"
#include "lan/outbound_queue.hpp"
#include "util/print.hpp"
#include "util/spawn.hpp"
#include "wire/file_messages.hpp"

namespace calvenmoor {
namespace {

// LAN downloads running now, across all connections.
std::atomic<unsigned> running_streams{0};

struct RunningStream {
  RunningStream() { ++running_streams; }
  ~RunningStream() { --running_streams; }
};

// How many chunks of one stream are read and sealed ahead of the one sent next: one per core
// while the stream runs alone, down to one once there are as many streams as cores (each
// chunk in flight holds about 1.5 MB of buffers).
constexpr std::size_t kLargestSealWindow = 8;

std::size_t seal_window() {
  // Asked once: the library reads a file for it on every call.
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores / std::max(1u, running_streams.load()), 1, kLargestSealWindow);
}

// One chunk on its way: read on the blocking pool, sealed on a runtime worker, then sent by
// the stream in order.
struct ChunkSlot {
  ChunkSlot(const boost::asio::any_io_executor& executor, std::size_t chunk_bytes)
      : chunk(download_chunk_buffers().take(kSealTagBytes + chunk_bytes, executor)), done(executor, 1) {}
  ChunkBuffer chunk;  // the seal's tag, then the chunk's bytes
  std::string envelope;
  std::uint64_t index = 0;
  std::size_t size = 0;                   // bytes read
  std::optional<ChunkReadError> read_error;  // the failure of the read that ends the stream here
  bool sealed = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

// What every chunk of one stream is read and sealed with.
struct ChunkSource {
  StreamFile file;
  std::uint64_t start_offset;  // of the stream's first chunk
  std::uint64_t first_index;
  BoxKey key;
  std::string transfer_id_json;  // the transfer id written as a JSON string
};

// Reads the slot's chunk on the blocking pool and seals it into the slot's envelope, then
// signals `done`. Chunks are read at their own offsets, so the next ones are read while this
// one is sealed.
boost::asio::awaitable<void> prepare_chunk(std::shared_ptr<const ChunkSource> source, std::shared_ptr<ChunkSlot> slot) {
  const std::uint64_t offset = source->start_offset + (slot->index - source->first_index) * STREAM_CHUNK_SIZE;
  auto got = co_await read_stream_chunk(source->file, offset, slot->chunk.data() + kSealTagBytes,
                                        slot->chunk.size() - kSealTagBytes);
  if (got) {
    slot->size = *got;
    const std::span<char> sealed_chunk(slot->chunk.data(), kSealTagBytes + slot->size);
    // The FILE_CHUNK text is needed only within this call: one per worker thread (about
    // 0.7 MB, kept while the thread lives), so it is still in that core's cache when the
    // thread seals its next chunk (one per slot was not).
    thread_local std::string file_chunk_text;
    slot->sealed = build_file_chunk_envelope(source->key, slot->index, source->transfer_id_json, sealed_chunk,
                                             file_chunk_text, slot->envelope).has_value();
  } else {
    slot->read_error = std::move(got.error());
  }
  slot->done.try_send(boost::system::error_code{});
}

}  // namespace

boost::asio::awaitable<void> stream_file_over_lan(LanDownload download) {
  auto send_start = [&download](std::string text) -> boost::asio::awaitable<void> {
    ChannelMessage message = ChannelMessage::text(std::move(text));
    co_await download.outbound.send(std::move(message));  // a closed queue loses it
  };
  auto started = co_await start_download(download.request, download.state->secret_key, send_start);
  if (!started) {
    print_download_start_error(started.error(), "streaming");
    co_return;
  }
  const StreamPlan& plan = started->plan;
  const auto source = std::make_shared<const ChunkSource>(ChunkSource{std::move(started->file), plan.start_offset,
                                                                      plan.first_index, download.key,
                                                                      transfer_id_json(plan.transfer_id)});
  auto executor = co_await boost::asio::this_coro::executor;
  // Up to a window of chunks are read and sealed at the same time, and sent in order; no
  // chunk past the file's end is read, and a file smaller than a chunk needs a smaller buffer.
  const ChunkRange range = stream_chunk_range(plan, source->file.size);
  const RunningStream running;
  std::deque<std::shared_ptr<ChunkSlot>> in_flight;
  std::vector<std::shared_ptr<ChunkSlot>> spare;
  // Envelope buffers come back from the writer once sent, so the chunks reuse them: as many
  // as the queue and the window can hold, so none is allocated while the stream runs.
  const auto envelopes = std::make_shared<MessageBuffers>(LAN_OUTBOUND_CAPACITY + kLargestSealWindow);
  std::uint64_t next_index = plan.first_index;
  for (;;) {
    const std::size_t window = seal_window();
    while (spare.size() + in_flight.size() > window && !spare.empty()) spare.pop_back();
    while (in_flight.size() < window && next_index < range.end_index) {
      auto slot = spare.empty() ? std::make_shared<ChunkSlot>(executor, range.chunk_bytes) : std::move(spare.back());
      if (!spare.empty()) spare.pop_back();
      slot->index = next_index++;
      slot->read_error.reset();
      slot->envelope = envelopes->take();
      spawn_task(executor, prepare_chunk(source, slot), "LAN chunk read");
      in_flight.push_back(std::move(slot));
    }
    if (in_flight.empty()) break;
    auto slot = std::move(in_flight.front());
    in_flight.pop_front();
    co_await slot->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (slot->read_error) {
      print_chunk_read_error(*slot->read_error, download.request.path);
      // Nothing more goes out of a file that changed; a failed read still completes.
      if (slot->read_error->kind != ChunkReadError::Kind::read_failed) co_return;
      break;
    }
    if (slot->size == 0 && slot->index != 0) break;
    // A chunk whose sealing failed is not sent; the stream goes on.
    ChannelMessage message(ChannelMessage::Kind::text, std::move(slot->envelope), envelopes);
    if (slot->sealed && !co_await download.outbound.send(std::move(message))) {
      print_line("Failed to send chunk: channel closed");
      break;
    }
    if (slot->size < STREAM_CHUNK_SIZE) break;
    spare.push_back(std::move(slot));
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  print_fmt("📤 Completed stream of '{}' (id={})", plan.file_name, plan.transfer_id);
}

}  // namespace calvenmoor
