#include "sync/sync_push.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/checked_open.hpp"
#include "files/chunk_frame.hpp"
#include "files/command_protocol.hpp"
#include "platform/file_handle.hpp"
#include "platform/random.hpp"
#include "sync/sync_rules.hpp"
#include "util/blocking_task.hpp"
#include "util/sleep.hpp"
#include "util/spawn.hpp"
#include "util/stalled_send.hpp"
#include "wire/file_messages.hpp"

namespace calvenmoor {
namespace fs = std::filesystem;
using boost::asio::awaitable;
namespace {

// A file's identity, size and last-write time. The file that settled is kept as its status,
// not open: a burst of thousands of settled files waiting for room in a slow phone's queue
// would otherwise hold a descriptor each, until none is left for anything else.
struct FileStatus {
  dev_t device;
  ino_t inode;
  std::uint64_t size;
  std::uint64_t timestamp;
};

// What a look at the file gives: its status, or the errno of the step that failed.
using Look = std::expected<FileStatus, int>;

// Milliseconds since 1970, truncated; 0 before 1970.
std::uint64_t timestamp_ms(const timespec& time) {
  if (time.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
}

FileStatus status_of(const struct stat& status) {
  return {status.st_dev, status.st_ino, static_cast<std::uint64_t>(status.st_size), timestamp_ms(status.st_mtim)};
}

// Out of descriptors, in this process or the whole system: a passing shortage that says
// nothing about the file.
bool is_descriptor_shortage(int error) { return error == EMFILE || error == ENFILE; }

// Only regular files are pushed; O_NONBLOCK keeps a fifo swapped in under the name from
// blocking the open.
std::expected<FileHandle, int> open_regular(const fs::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::unexpected(errno);
  return file;
}

// The size as the opened file reports it; the descriptor is closed again at once. The file is
// opened as a download opens it: only once what the path leads to lies in what is shared (a
// link planted in a root to a file elsewhere or into the data folder is refused), so the
// device and inode that later chunk reads compare with are those of a checked file.
Look opened_status(const fs::path& path, const CryptoState& state) {
  const AccessScope scope{state.shared_folders.copy(), state.share_entire_pc.copy()};
  auto file = open_checked(scope, path, OpenedType::regular_file);
  if (!file) return std::unexpected(file.error().error != 0 ? file.error().error : EACCES);
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) return std::unexpected(errno);
  return status_of(status);
}

Look path_status(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(errno);
  return status_of(status);
}

// The chunk at `offset`, framed with its header: the file is opened for this one read and
// closed again, so a push holds a descriptor only while it reads. Nothing (and no error)
// once the file ends or is no longer the file that settled: the push ends there. The error
// is a shortage of descriptors.
using Frame = std::expected<std::optional<std::string>, int>;
Frame read_chunk_frame(const fs::path& path, const FileStatus& settled, std::uint64_t offset,
                       const std::string& header_text) {
  auto file = open_regular(path);
  if (!file) return is_descriptor_shortage(file.error()) ? Frame(std::unexpected(file.error())) : Frame();
  struct stat status {};
  if (::fstat(file->get(), &status) != 0 || status.st_dev != settled.device || status.st_ino != settled.inode) {
    return Frame();
  }
  // The buffer belongs to the blocking thread, so the many tasks of a burst that wait to
  // send hold no 64 KiB buffer each.
  thread_local std::string buffer(SYNC_CHUNK_SIZE, '\0');
  const ssize_t n = ::pread(file->get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
  if (n <= 0) return Frame();
  return build_chunk_frame(header_text, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

// The file's status once two size readings `delay` apart agree (and are not 0): one through
// the opened file, one by path. An open that fails for want of descriptors does not use up
// an attempt.
awaitable<std::optional<FileStatus>> settle(const fs::path& path, const CryptoState& state,
                                            std::chrono::milliseconds delay) {
  for (int attempt = 0; attempt < SYNC_SETTLE_ATTEMPTS;) {
    co_await sleep_for(delay);
    auto open_call = [&] { return opened_status(path, state); };
    auto opened = co_await run_blocking(open_call);
    if (opened && !*opened && is_descriptor_shortage(opened->error())) continue;
    ++attempt;
    if (!opened || !*opened) continue;
    co_await sleep_for(delay);
    auto status_call = [&] { return path_status(path); };
    auto status = co_await run_blocking(status_call);
    if (!status || !*status) continue;
    const FileStatus& now = **status;
    if (now.size != (*opened)->size || now.size == 0) continue;
    co_return FileStatus{(*opened)->device, (*opened)->inode, now.size, now.timestamp};
  }
  co_return std::nullopt;
}

// The internet peer takes part only while it is associated with a device whose key is pinned.
std::optional<MessageSender> internet_recipient(const CryptoState& state) {
  auto peer_id = state.webrtc_peer_id.copy();
  if (!peer_id) return std::nullopt;
  if (!pinned_key(state, *peer_id)) return std::nullopt;
  return state.webrtc_outbound->copy();
}

// What every recipient's part of one push sends: SYNC_DELTA, FILE_START, then the chunks of
// the file that settled, with a download's chunk header and the push's relative path.
struct PushMessages {
  const ChannelMessage& delta;
  const ChannelMessage& start;
  const fs::path& path;
  const FileStatus& settled;
  const std::string& file_name;
  const std::string& relative_path;
  const std::string& transfer_id;
  std::uint64_t chunk_count;
  std::chrono::milliseconds retry_delay;  // before a chunk is read again for want of descriptors
  std::chrono::milliseconds stall_limit;  // a recipient's queue taking nothing for this long is given up
};

// One recipient's part of a push, to the queue that `recipient()` gives at each message
// (nothing: that message is left out; a refused put is skipped). The part reads its chunks
// for itself, so it goes at its recipient's pace. A queue that takes nothing for the stall
// limit misses the rest of the push. A short file ends the part at its 0-byte read, a grown
// one is cut off after its chunk count, a replaced one ends it.
template <typename Recipient>
awaitable<void> push_to(Recipient recipient, PushMessages push) {
  // False once the recipient has stalled.
  auto put = [&](const MessageSender& sender, ChannelMessage message) -> awaitable<bool> {
    auto putting = send_unless_stalled(sender, std::move(message), push.stall_limit);
    co_return co_await std::move(putting) != SendOutcome::stalled;
  };
  const std::array<const ChannelMessage*, 2> announcements{&push.delta, &push.start};
  for (const ChannelMessage* announcement : announcements) {
    if (auto sender = recipient()) {
      ChannelMessage copy = *announcement;
      if (!co_await put(*sender, std::move(copy))) co_return;
    }
  }
  for (std::uint64_t index = 0; index < push.chunk_count;) {
    if (!recipient()) {
      ++index;
      continue;
    }
    const std::string header_text = sync_chunk_header_text(index, push.file_name, push.settled.size, push.chunk_count,
                                                           push.transfer_id, push.relative_path);
    auto read_call = [&] { return read_chunk_frame(push.path, push.settled, index * SYNC_CHUNK_SIZE, header_text); };
    auto frame = co_await run_blocking(read_call);
    if (frame && !*frame) {
      co_await sleep_for(push.retry_delay);  // out of descriptors: the same chunk again, later
      continue;
    }
    if (!frame || !**frame) co_return;
    if (auto sender = recipient()) {
      auto chunk = ChannelMessage::binary(std::move(***frame));
      if (!co_await put(*sender, std::move(chunk))) co_return;
    }
    ++index;
  }
}

awaitable<void> push_file(fs::path path, std::string action, std::string relative_path,
                          std::shared_ptr<CryptoState> state, std::chrono::milliseconds settle_delay,
                          std::chrono::milliseconds stall_limit) {
  auto settled = co_await settle(path, *state, settle_delay);
  if (!settled) co_return;

  // (Messages are named before they are awaited on: GCC 12 destroys a temporary passed to a
  // coroutine in a co_await twice.)
  auto delta = ChannelMessage::text(sync_delta_text(action, relative_path, settled->timestamp));
  auto transfer_id = random_uuid();
  if (!transfer_id) co_return;
  const std::string file_name = last_component_text(path);
  const std::uint64_t chunk_count = total_chunks(settled->size, SYNC_CHUNK_SIZE);

  // A download's FILE_START, with the push's relative path.
  auto start_message =
      ChannelMessage::text(sync_file_start_text(file_name, chunk_count, settled->size, *transfer_id, relative_path));
  const PushMessages push{delta,         start_message, path,        *settled,    file_name,
                          relative_path, *transfer_id,  chunk_count, settle_delay, stall_limit};

  // Each LAN connection (as they are when the push starts) and the internet peer have a part
  // of their own, so a full or dead queue holds up only its own recipient. The parts run on one
  // strand: a put waits for its queue or its stall limit, whichever comes first, and those two
  // must not complete on two threads at once.
  auto executor = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto internet = [&state] { return internet_recipient(*state); };
  using Part = decltype(boost::asio::co_spawn(executor, push_to(internet, push), boost::asio::deferred));
  std::vector<Part> parts;
  for (auto& [device_id, sender] : state->connected_peers.copy()) {
    auto lan_recipient = [sender = std::move(sender)]() -> std::optional<MessageSender> {
      if (!sender.is_open()) return std::nullopt;
      return sender;
    };
    parts.push_back(boost::asio::co_spawn(executor, push_to(lan_recipient, push), boost::asio::deferred));
  }
  parts.push_back(boost::asio::co_spawn(executor, push_to(internet, push), boost::asio::deferred));
  auto all_parts = boost::asio::experimental::make_parallel_group(std::move(parts));
  co_await all_parts.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
}

}  // namespace

awaitable<void> settle_and_push_file(fs::path path, std::string action, std::string relative_path,
                                     std::shared_ptr<CryptoState> state, std::chrono::milliseconds settle_delay,
                                     std::chrono::milliseconds stall_limit) {
  try {
    co_await push_file(std::move(path), std::move(action), std::move(relative_path), std::move(state),
                       settle_delay, stall_limit);
  } catch (...) {
    // Cancelled by a newer notice for the same path: the task just ends. Anything else
    // escapes to the spawner, which prints it.
    if (!is_cancellation(std::current_exception())) throw;
  }
}

}  // namespace calvenmoor
