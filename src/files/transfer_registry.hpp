#pragma once
// The registry of uploads in progress: the connection that started one and its transfer id
// to a shared `ActiveTransfer`, behind an awaitable reader-writer lock. Only the upload
// receiver and the abandoning of unfinished uploads write it; the UI's transfer list reads it.
// Downloads and sync pushes are never entered; the registry only hands each connection the
// turns of its download streams.
// Lock discipline: nobody waits for the registry lock while holding an upload's mutex. The
// list takes the registry's read lock only: an upload's mutex is held across its writes,
// which can hang on the file system, and a list held up by one would hold the lock too.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "files/transfer_bounds.hpp"
#include "files/upload_file.hpp"
#include "util/async_lock.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace calvenmoor {

// Who started an upload or a download: one token for each LAN connection and each data
// channel. An upload belongs to its connection (another's chunks never reach it) and is
// abandoned when the connection ends; its downloads share the connection's stream turns.
using UploadOwner = std::uint64_t;
UploadOwner new_upload_owner();

// An upload's key: a transfer id names an upload only on the connection that started it.
struct UploadKey {
  UploadOwner owner = 0;
  std::string transfer_id;
  auto operator<=>(const UploadKey&) const = default;
};

// An upload with no chunk for this long is abandoned by the idle sweep, which looks this often.
inline constexpr std::chrono::minutes UPLOAD_IDLE_LIMIT{10};
inline constexpr std::chrono::minutes UPLOAD_SWEEP_INTERVAL{1};

// One upload in progress. `mutex` guards `file`; the chunks of one upload are written one at
// a time under it, and `bytes_written` is changed under it too, but read by the list without
// it. `last_chunk_at` is guarded by the registry's lock.
struct ActiveTransfer {
  ActiveTransfer(UploadFile file, std::string file_name, std::uint64_t file_size, UploadOwner owner,
                 std::string device_id)
      : file(std::move(file)),
        file_name(std::move(file_name)),
        file_size(file_size),
        owner(owner),
        device_id(std::move(device_id)) {}

  AsyncMutex mutex;
  UploadFile file;
  const std::string file_name;  // the chunk-0 header's fileName
  std::atomic<std::uint64_t> bytes_written{0};
  const std::uint64_t file_size;  // the chunk-0 header's fileSize
  const UploadOwner owner;
  const std::string device_id;  // the device the connection authenticated
  MonotonicTime last_chunk_at = monotonic_now();
};

// An upload whose chunk 0 is making its output: counted in the bounds while its file-system
// calls run without the registry's lock. `abandoned` is set when its connection ends meanwhile;
// the upload is then never entered.
struct UploadReservation {
  UploadKey key;
  std::string device_id;
  bool abandoned = false;
};

class TransferRegistry {
 public:
  using Map = std::map<UploadKey, std::shared_ptr<ActiveTransfer>>;
  AsyncSharedGuarded<Map> uploads;
  // Guarded by `uploads`' write lock, like the map.
  std::vector<std::shared_ptr<UploadReservation>> starting;

  // The stream turns of `owner`'s downloads, shared while any of them runs or waits.
  std::shared_ptr<StreamTurns> stream_turns_of(UploadOwner owner);

 private:
  std::mutex stream_turns_mutex_;
  std::map<UploadOwner, std::weak_ptr<StreamTurns>> stream_turns_;
};

std::shared_ptr<TransferRegistry> new_transfer_registry();

// One entry of the UI's transfer list, written in declared order.
struct ActiveTransferInfo {
  std::string transfer_id;
  std::string file_name;
  float progress = 0;  // bytes written / announced size in single precision; 0 for size 0; not clamped

  // {"transfer_id","file_name","progress"}, the progress as the float's shortest decimal text.
  OrderedJson to_json() const;
};

// bytes_written / file_size, both as 32-bit floats; 0 when file_size is 0.
float transfer_progress(std::uint64_t bytes_written, std::uint64_t file_size);

// The list in registry order, the progress as of each upload's last whole chunk: the
// registry in read mode, no upload's mutex.
boost::asio::awaitable<std::vector<ActiveTransferInfo>> active_transfer_list(TransferRegistry& registry);

// Abandoning drops the entries; each upload's file is closed and its temporary file removed
// (on the blocking pool) once no chunk in progress holds it any more.
// The uploads that `owner` started, when its connection or data channel has ended.
boost::asio::awaitable<void> abandon_uploads_of(TransferRegistry& registry, UploadOwner owner);
// One upload (also while its chunk 0 is still making its output).
boost::asio::awaitable<void> abandon_upload(TransferRegistry& registry, const UploadKey& key);
// Lets go of `transfers` on the blocking pool, where the last of them closes its file.
boost::asio::awaitable<void> release_off_runtime(std::vector<std::shared_ptr<ActiveTransfer>> transfers);
// The uploads whose last chunk came before `cutoff`.
boost::asio::awaitable<void> abandon_uploads_idle_since(TransferRegistry& registry, MonotonicTime cutoff);
// Every `interval`, abandons the uploads that have had no chunk for `idle_limit` (on the
// monotonic clock of util/clock). Runs for as long as its executor does.
boost::asio::awaitable<void> run_upload_idle_sweep(std::shared_ptr<TransferRegistry> registry,
                                                   std::chrono::steady_clock::duration interval,
                                                   std::chrono::steady_clock::duration idle_limit);

}  // namespace calvenmoor
