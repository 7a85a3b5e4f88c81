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
#include <fmt/format.h>

#include "files/command_protocol.hpp"
#include "files/stream_file.hpp"
#include "identity/base64.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

// LAN downloads running now, across all connections.
std::atomic<unsigned> running_streams{0};

struct RunningStream {
  RunningStream() { ++running_streams; }
  ~RunningStream() { --running_streams; }
};

// How many chunks of one stream are sealed at the same time: a few while cores are idle,
// one once there are enough streams to keep the cores busy (each sealed chunk in flight
// holds about 2.5 MB of buffers).
std::size_t seal_window() {
  const unsigned spare_cores = std::max(1u, std::thread::hardware_concurrency() / 2);
  return std::clamp<std::size_t>(spare_cores / std::max(1u, running_streams.load()), 1, 4);
}

// One chunk on its way: read by the stream, sealed by a worker, then sent by the stream.
struct ChunkSlot {
  explicit ChunkSlot(const boost::asio::any_io_executor& executor) : done(executor, 1) {}
  std::string chunk = std::string(kSealTagBytes + STREAM_CHUNK_SIZE, '\0');
  std::string inner;
  std::string envelope;
  std::size_t size = 0;                   // bytes read
  std::optional<std::string> read_error;  // the failure of the read that ends the stream here
  bool sealed = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

}  // namespace

std::expected<void, std::string> build_file_chunk_envelope(const BoxKey& key, std::uint64_t chunk_index,
                                                           std::string_view transfer_id_json, std::span<char> chunk,
                                                           std::string& inner, std::string& out) {
  Nonce data_nonce{};
  if (auto sealed = seal_in_place(key, chunk, data_nonce); !sealed) return sealed;
  // The FILE_CHUNK text, keys in sorted order, behind room for the outer tag; base64 needs no
  // escaping, so it is written as it is.
  inner.assign(kSealTagBytes, '\0');
  fmt::format_to(std::back_inserter(inner), R"({{"chunkIndex":{},"data":")", chunk_index);
  base64_encode_append({chunk.data(), chunk.size()}, inner);
  inner.append(R"(","nonce":")");
  base64_encode_append({reinterpret_cast<const char*>(data_nonce.data()), data_nonce.size()}, inner);
  inner.append(R"(","transferId":)").append(transfer_id_json).append(R"(,"type":"FILE_CHUNK"})");

  Nonce envelope_nonce{};
  if (auto sealed = seal_in_place(key, inner, envelope_nonce); !sealed) return sealed;
  write_envelope_text(inner, envelope_nonce, std::nullopt, out);
  return {};
}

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
  const FileHandle& file = started->file;
  const StreamPlan& plan = started->plan;
  std::uint64_t chunk_index = plan.first_index;

  const auto transfer_id_json = std::make_shared<const std::string>(to_compact_text(Json(plan.transfer_id)));
  const auto key = std::make_shared<const BoxKey>(download.key);
  auto executor = co_await boost::asio::this_coro::executor;
  // Chunks are read in order, sealed on any worker a few at a time, and sent in order.
  const RunningStream running;
  std::deque<std::shared_ptr<ChunkSlot>> in_flight;
  std::vector<std::shared_ptr<ChunkSlot>> spare;
  bool reading = true;
  for (;;) {
    const std::size_t window = seal_window();
    while (spare.size() + in_flight.size() > window && !spare.empty()) spare.pop_back();
    while (reading && in_flight.size() < window) {
      auto slot = spare.empty() ? std::make_shared<ChunkSlot>(executor) : std::move(spare.back());
      if (!spare.empty()) spare.pop_back();
      auto got = co_await read_stream_chunk(file, slot->chunk.data() + kSealTagBytes, STREAM_CHUNK_SIZE);
      if (!got) {
        slot->read_error = std::move(got.error());  // reported once the chunks before it are sent
        in_flight.push_back(std::move(slot));
        reading = false;
        break;
      }
      if (*got == 0 && chunk_index != 0) {
        reading = false;
        break;
      }
      slot->size = *got;
      if (slot->size < STREAM_CHUNK_SIZE) reading = false;
      boost::asio::post(executor, [slot, key, transfer_id_json, index = chunk_index++] {
        const std::span<char> sealed_chunk(slot->chunk.data(), kSealTagBytes + slot->size);
        slot->sealed = build_file_chunk_envelope(*key, index, *transfer_id_json, sealed_chunk, slot->inner,
                                                 slot->envelope).has_value();
        slot->done.try_send(boost::system::error_code{});
      });
      in_flight.push_back(std::move(slot));
    }
    if (in_flight.empty()) break;
    auto slot = std::move(in_flight.front());
    in_flight.pop_front();
    if (slot->read_error) {
      print_fmt("Error reading chunk: {}", *slot->read_error);
      break;
    }
    co_await slot->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    // A chunk whose sealing failed is not sent; the stream goes on.
    ChannelMessage message = ChannelMessage::text(slot->sealed ? std::move(slot->envelope) : std::string());
    if (slot->sealed && !co_await download.outbound.send(std::move(message))) {
      print_line("Failed to send chunk: channel closed");
      break;
    }
    const bool full = slot->size == STREAM_CHUNK_SIZE;
    slot->read_error.reset();
    spare.push_back(std::move(slot));
    if (full) co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  print_fmt("📤 Completed stream of '{}' (id={})", plan.file_name, plan.transfer_id);
}

}  // namespace calvenmoor
