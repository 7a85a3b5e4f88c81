#include "webrtc/download_stream.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/chunk_buffers.hpp"
#include "files/chunk_frame.hpp"
#include "files/command_protocol.hpp"
#include "identity/sealing.hpp"
#include "files/stream_file.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

constexpr std::size_t kReusedFrames = 8;

}  // namespace

boost::asio::awaitable<void> stream_file_over_webrtc(WebRtcDownload download) {
  CryptoState& state = *download.state;
  const MessageSender& outbound = download.outbound;
  // A closed queue loses FILE_START; the first chunk's failed send then ends the stream.
  auto send_start = [&outbound](std::string text) -> boost::asio::awaitable<void> {
    ChannelMessage start = ChannelMessage::text(std::move(text));
    co_await outbound.send(std::move(start));
  };
  auto started = co_await start_download(download.request, state.secret_key, send_start);
  if (!started) {
    print_download_start_error(started.error(), "WebRTC streaming");
    co_return;
  }
  const StreamFile& file = started->file;
  const std::uint64_t size = file.size;
  const StreamPlan& plan = started->plan;
  std::uint64_t chunk_index = plan.first_index;
  std::uint64_t offset = plan.start_offset;

  auto executor = co_await boost::asio::this_coro::executor;
  // Only as large as the file needs, and not cleared: the read overwrites what is sent.
  const ChunkRange range = stream_chunk_range(plan, size);
  // The pool's buffers have room for a seal's tag in front (the LAN streams seal in place);
  // here it stays unused.
  const ChunkBuffer buffer = download_chunk_buffers().take(kSealTagBytes + range.chunk_bytes, executor);
  char* const chunk = buffer.data() + kSealTagBytes;
  // Frame buffers come back once sent, so the next frames reuse them.
  const auto frames = std::make_shared<MessageBuffers>(kReusedFrames);
  for (;;) {
    auto got = co_await read_stream_chunk(file, offset, chunk, range.chunk_bytes);
    if (!got) {
      print_chunk_read_error(got.error(), download.request.path);
      // Nothing more goes out of a file that changed; a failed read still completes.
      if (got.error().kind != ChunkReadError::Kind::read_failed) co_return;
      break;
    }
    const std::size_t n = *got;
    offset += n;
    // An empty file still sends one frame with no payload.
    if (n == 0 && chunk_index != 0) break;
    const std::string header = to_compact_text(
        download_chunk_header(chunk_index, plan.file_name, size, plan.total_chunks, plan.transfer_id));
    std::string frame = frames->take();
    build_chunk_frame_into(header, std::string_view(chunk, n), frame);
    ChannelMessage message(ChannelMessage::Kind::binary, std::move(frame), frames);
    if (!co_await outbound.send(std::move(message))) break;
    ++chunk_index;
    if (n < STREAM_CHUNK_SIZE || chunk_index == range.end_index) break;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  print_fmt("📤 Completed WebRTC stream of '{}' (id={})", plan.file_name, plan.transfer_id);
}

}  // namespace calvenmoor
