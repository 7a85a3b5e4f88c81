#include "webrtc/download_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/chunk_frame.hpp"
#include "files/command_protocol.hpp"
#include "files/stream_file.hpp"
#include "identity/sealing.hpp"
#include "platform/system_error.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

boost::asio::awaitable<void> announce_file(const WebRtcDownload& download, const StreamPlan& plan,
                                           std::uint64_t size) {
  const std::string start = to_compact_text(file_start_message(plan.file_name, plan.total_chunks, size, plan.transfer_id));
  auto key = box_key(download.state->secret_key, download.peer_key);
  if (!key) co_return;
  auto envelope = seal_to_envelope_text(*key, start);
  if (!envelope) co_return;
  // A closed queue loses FILE_START; the stream goes on either way.
  if (auto outbound = current_webrtc_outbound(*download.state)) {
    ChannelMessage start = ChannelMessage::text(std::move(*envelope));
    co_await outbound->send(std::move(start));
  }
}

}  // namespace

std::optional<MessageSender> current_webrtc_outbound(const CryptoState& state) { return state.webrtc_outbound->copy(); }

boost::asio::awaitable<void> stream_file_over_webrtc(WebRtcDownload download) {
  auto opened = co_await open_stream_file(download.path);
  if (!opened) {
    if (opened.error().step == StreamFileError::Step::open) {
      print_fmt("Failed to open file for WebRTC streaming: {}", opened.error().text);
    } else {
      print_fmt("Failed to read metadata for WebRTC streaming: {}", opened.error().text);
    }
    co_return;
  }
  FileHandle file = std::move(opened->file);
  const std::uint64_t size = opened->size;
  auto plan = plan_stream(download.path, size, download.resume, download.file_id, download.resume_offset);
  if (!plan) co_return;  // the random source failed: this task ends

  if (!download.resume) co_await announce_file(download, *plan, size);

  std::uint64_t chunk_index = 0;
  if (download.resume && download.resume_offset != 0) {
    if (::lseek(file.get(), static_cast<off_t>(download.resume_offset), SEEK_SET) < 0) {
      print_fmt("Failed to seek file for resumption: {}", system_error_text(errno));
      co_return;
    }
    chunk_index = plan->first_index;
  }

  auto executor = co_await boost::asio::this_coro::executor;
  std::string buffer(STREAM_CHUNK_SIZE, '\0');
  for (;;) {
    auto got = co_await read_stream_chunk(file, buffer.data(), buffer.size());
    if (!got) {
      print_fmt("Error reading chunk: {}", got.error());
      break;
    }
    const std::size_t n = *got;
    // An empty file still sends one frame with no payload.
    if (n == 0 && chunk_index != 0) break;
    if (auto outbound = current_webrtc_outbound(*download.state)) {
      const std::string header = to_compact_text(
          download_chunk_header(chunk_index, plan->file_name, size, plan->total_chunks, plan->transfer_id));
      std::string frame = build_chunk_frame(header, std::string_view(buffer.data(), n));
      ChannelMessage message = ChannelMessage::binary(std::move(frame));
      if (!co_await outbound->send(std::move(message))) break;
    }
    ++chunk_index;
    if (n < STREAM_CHUNK_SIZE) break;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  print_fmt("📤 Completed WebRTC stream of '{}' (id={})", plan->file_name, plan->transfer_id);
}

}  // namespace calvenmoor
