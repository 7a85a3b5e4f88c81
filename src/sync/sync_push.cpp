#include "sync/sync_push.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "files/chunk_frame.hpp"
#include "platform/file_handle.hpp"
#include "platform/random.hpp"
#include "sync/sync_rules.hpp"
#include "util/blocking_task.hpp"
#include "util/json.hpp"

namespace calvenmoor {
namespace fs = std::filesystem;
using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
namespace {

struct OpenedFile {
  FileHandle file;
  std::uint64_t size;
};

struct SettledFile {
  FileHandle file;
  std::uint64_t size;
  std::uint64_t timestamp;
};

struct PathStatus {
  std::uint64_t size;
  std::uint64_t timestamp;
};

// Milliseconds since 1970, truncated; 0 before 1970.
std::uint64_t timestamp_ms(const timespec& time) {
  if (time.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
}

// Only regular files are pushed; O_NONBLOCK keeps a fifo swapped in under the name from
// blocking the open.
std::optional<OpenedFile> open_with_size(const fs::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return OpenedFile{std::move(file), static_cast<std::uint64_t>(status.st_size)};
}

std::optional<PathStatus> path_status(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return PathStatus{static_cast<std::uint64_t>(status.st_size), timestamp_ms(status.st_mtim)};
}

// One read of up to SYNC_CHUNK_SIZE bytes at `offset`, framed with its header; nothing when the
// read fails or gives 0 bytes. The read buffer belongs to the blocking thread, so the many tasks
// of a burst that wait to send hold no 64 KiB buffer each.
std::optional<std::string> read_chunk_frame(int fd, std::uint64_t offset, const std::string& header_text) {
  thread_local std::string buffer(SYNC_CHUNK_SIZE, '\0');
  ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
  if (n <= 0) return std::nullopt;
  return build_chunk_frame(header_text, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

awaitable<void> wait_for(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The file as opened in the attempt whose two size readings agree (and are not 0).
awaitable<std::optional<SettledFile>> settle(const fs::path& path, std::chrono::milliseconds delay) {
  for (int attempt = 0; attempt < SYNC_SETTLE_ATTEMPTS; ++attempt) {
    co_await wait_for(delay);
    auto open_call = [&] { return open_with_size(path); };
    auto opened = co_await run_blocking(open_call);
    if (!opened || !*opened) continue;
    co_await wait_for(delay);
    auto status_call = [&] { return path_status(path); };
    auto status = co_await run_blocking(status_call);
    if (!status || !*status || (*status)->size != (*opened)->size || (*opened)->size == 0) continue;
    co_return SettledFile{std::move((*opened)->file), (*status)->size, (*status)->timestamp};
  }
  co_return std::nullopt;
}

// RFC 4122 version 4: 16 random bytes with the version and variant bits set.
std::optional<std::string> new_transfer_uuid() {
  std::array<std::uint8_t, 16> b{};
  if (!random_bytes(b)) return std::nullopt;
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// The internet peer takes part only while it is associated with a device whose key is pinned.
std::optional<MessageSender> internet_recipient(const CryptoState& state) {
  auto peer_id = state.webrtc_peer_id.copy();
  if (!peer_id) return std::nullopt;
  if (!pinned_key(state, *peer_id)) return std::nullopt;
  return state.webrtc_outbound->copy();
}

// What every channel's part of one push sends.
struct PushMessages {
  const ChannelMessage& delta;
  const ChannelMessage& start;
  const Json& chunk_header;  // without "chunkIndex"
  int fd;                    // the handle that settled
  std::uint64_t total_chunks;
};

// One channel's part of a push: SYNC_DELTA, FILE_START, then the chunks, each read for this
// part alone, to the recipients that `recipients()` gives at each message (each its own copy;
// failed puts are skipped). A short file ends it at its 0-byte read; a grown one is cut off
// after totalChunks chunks.
template <typename Recipients>
awaitable<void> push_over(Recipients recipients, PushMessages push) {
  auto send_all = [&recipients](const ChannelMessage& message) -> awaitable<void> {
    const std::vector<MessageSender> senders = recipients();
    for (const auto& sender : senders) co_await sender.send(message);
  };
  co_await send_all(push.delta);
  co_await send_all(push.start);
  Json header = push.chunk_header;
  for (std::uint64_t index = 0; index < push.total_chunks; ++index) {
    if (recipients().empty()) continue;
    header["chunkIndex"] = index;
    std::string header_text = to_compact_text(header);
    auto read_call = [fd = push.fd, offset = index * SYNC_CHUNK_SIZE, &header_text] {
      return read_chunk_frame(fd, offset, header_text);
    };
    auto frame = co_await run_blocking(read_call);
    if (!frame || !*frame) co_return;
    auto chunk = ChannelMessage::binary(std::move(**frame));
    co_await send_all(chunk);
  }
}

std::string sync_delta_text(const std::string& action, const std::string& relative_path, std::uint64_t timestamp) {
  Json message = Json::object();
  message["action"] = action;
  message["relative_path"] = relative_path;
  message["timestamp"] = timestamp;
  message["type"] = "SYNC_DELTA";
  return to_compact_text(message);
}

awaitable<void> push_file(fs::path path, std::string action, std::string relative_path,
                          std::shared_ptr<CryptoState> state, std::chrono::milliseconds settle_delay) {
  auto settled = co_await settle(path, settle_delay);
  if (!settled) co_return;

  auto delta = ChannelMessage::text(sync_delta_text(action, relative_path, settled->timestamp));
  auto transfer_id = new_transfer_uuid();
  if (!transfer_id) co_return;
  std::string file_name = last_component_text(path);
  std::uint64_t total_chunks = (settled->size + (SYNC_CHUNK_SIZE - 1)) >> 16;

  Json start = Json::object();
  start["fileName"] = file_name;
  start["relativePath"] = relative_path;
  start["totalChunks"] = total_chunks;
  start["totalSize"] = settled->size;
  start["transferId"] = *transfer_id;
  start["type"] = "FILE_START";
  auto start_message = ChannelMessage::text(to_compact_text(start));

  Json header = Json::object();
  header["destinationFolder"] = "Downloads";
  header["fileName"] = file_name;
  header["fileSize"] = settled->size;
  header["relativePath"] = relative_path;
  header["totalChunks"] = total_chunks;
  header["transferId"] = *transfer_id;
  const PushMessages push{delta, start_message, header, settled->file.get(), total_chunks};

  // The LAN connections (one copy of them serves the whole push) and the internet peer each
  // have a part of their own, so a full or dead queue holds up only its own channel.
  std::vector<MessageSender> lan;
  for (auto& [device_id, sender] : state->connected_peers.copy()) lan.push_back(std::move(sender));
  auto lan_recipients = [&lan]() -> const std::vector<MessageSender>& { return lan; };
  auto internet_recipients = [&state] {
    std::vector<MessageSender> out;
    if (auto internet = internet_recipient(*state)) out.push_back(std::move(*internet));
    return out;
  };
  // (Named before the co_await: GCC 12 destroys a temporary inside one twice.)
  auto lan_part = push_over(lan_recipients, push);
  auto internet_part = push_over(internet_recipients, push);
  co_await (std::move(lan_part) && std::move(internet_part));
}

}  // namespace

awaitable<void> settle_and_push_file(fs::path path, std::string action, std::string relative_path,
                                     std::shared_ptr<CryptoState> state, std::chrono::milliseconds settle_delay) {
  try {
    co_await push_file(std::move(path), std::move(action), std::move(relative_path), std::move(state),
                       settle_delay);
  } catch (...) {
    // Cancelled by a newer notice for the same path (or out of memory): the task just ends.
  }
}

}  // namespace calvenmoor
