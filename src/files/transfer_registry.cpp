/*
 * Keeps the registry of uploads in progress and hands each connection its download stream turns.
 * Abandoning works by owner, by key or by idleness. It first takes entries out under the
 * registry's write lock, then lets their last references go on the blocking pool, so closing files
 * never holds the lock or a runtime worker. The idle sweep repeats this on a timer.
 */
#include "files/transfer_registry.hpp"

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "util/blocking_task.hpp"
#include "util/sleep.hpp"

namespace calvenmoor {
namespace {

// Matching entries are erased and their shared pointers collected under the write lock, so no file
// is closed while the lock is held.
template <typename Predicate>
boost::asio::awaitable<void> abandon_uploads_where(TransferRegistry& registry, Predicate abandoned) {
  std::vector<std::shared_ptr<ActiveTransfer>> dropped;
  {
    auto uploads = co_await registry.uploads.write();
    std::erase_if(*uploads, [&](const auto& entry) {
      if (!abandoned(*entry.second)) return false;
      dropped.push_back(entry.second);
      return true;
    });
  }
  // Closing and removing a file can hang on its file system: off the runtime's workers, after
  // the lock is released.
  if (!dropped.empty()) co_await release_off_runtime(std::move(dropped));
}

}  // namespace

UploadOwner new_upload_owner() {
  // Counts from 1, so 0, the default owner of an UploadKey, is never handed out; the atomic lets
  // connections take tokens concurrently.
  static std::atomic<UploadOwner> next{1};
  return next.fetch_add(1);
}

std::shared_ptr<StreamTurns> TransferRegistry::stream_turns_of(UploadOwner owner) {
  std::lock_guard lock(stream_turns_mutex_);
  // Connections that have ended leave expired entries; they go here.
  std::erase_if(stream_turns_, [owner](const auto& entry) { return entry.first != owner && entry.second.expired(); });
  // operator[] inserts an empty weak_ptr for a new owner, and locking it yields null. So the first
  // call makes the turns, and later calls share them while any holder keeps them alive.
  if (auto turns = stream_turns_[owner].lock()) return turns;
  auto turns = std::make_shared<StreamTurns>();
  stream_turns_[owner] = turns;
  return turns;
}

std::shared_ptr<TransferRegistry> new_transfer_registry() { return std::make_shared<TransferRegistry>(); }

float transfer_progress(std::uint64_t bytes_written, std::uint64_t file_size) {
  if (file_size == 0) return 0.0f;
  return static_cast<float>(bytes_written) / static_cast<float>(file_size);
}

OrderedJson ActiveTransferInfo::to_json() const {
  // The JSON writer prints doubles; the double nearest to the float's shortest decimal text
  // prints as that same text (0.1, not 0.10000000149011612).
  const double shortest = std::strtod(fmt::format("{}", progress).c_str(), nullptr);
  OrderedJson out;
  out["transfer_id"] = transfer_id;
  out["file_name"] = file_name;
  out["progress"] = shortest;
  return out;
}

boost::asio::awaitable<std::vector<ActiveTransferInfo>> active_transfer_list(TransferRegistry& registry) {
  std::vector<ActiveTransferInfo> list;
  auto uploads = co_await registry.uploads.read();
  for (const auto& [key, transfer] : *uploads) {
    list.push_back({key.transfer_id, transfer->file_name, transfer_progress(transfer->bytes_written, transfer->file_size)});
  }
  co_return list;
}

boost::asio::awaitable<void> abandon_uploads_of(TransferRegistry& registry, UploadOwner owner) {
  {
    auto uploads = co_await registry.uploads.write();
    // Reservations are marked under the same write lock that guards `starting`, before the
    // matching entries are removed.
    for (auto& reservation : registry.starting) {
      if (reservation->key.owner == owner) reservation->abandoned = true;
    }
  }
  co_await abandon_uploads_where(registry, [owner](const ActiveTransfer& upload) { return upload.owner == owner; });
}

boost::asio::awaitable<void> abandon_upload(TransferRegistry& registry, const UploadKey& key) {
  std::vector<std::shared_ptr<ActiveTransfer>> dropped;
  {
    auto uploads = co_await registry.uploads.write();
    for (auto& reservation : registry.starting) {
      if (reservation->key == key) reservation->abandoned = true;
    }
    if (auto found = uploads->find(key); found != uploads->end()) {
      // Moved out before the erase, so the file is released after the lock, on the blocking pool.
      dropped.push_back(std::move(found->second));
      uploads->erase(found);
    }
  }
  if (!dropped.empty()) co_await release_off_runtime(std::move(dropped));
}

boost::asio::awaitable<void> release_off_runtime(std::vector<std::shared_ptr<ActiveTransfer>> transfers) {
  // Clearing inside the task drops these references on the blocking pool. For any transfer whose
  // last reference this is, the UploadFile destructor runs there.
  auto release = [transfers = std::move(transfers)]() mutable {
    transfers.clear();
    return true;
  };
  co_await run_blocking(std::move(release));
}

boost::asio::awaitable<void> abandon_uploads_idle_since(TransferRegistry& registry, MonotonicTime cutoff) {
  co_await abandon_uploads_where(registry,
                                 [cutoff](const ActiveTransfer& upload) { return upload.last_chunk_at < cutoff; });
}

boost::asio::awaitable<void> run_upload_idle_sweep(std::shared_ptr<TransferRegistry> registry,
                                                   std::chrono::steady_clock::duration interval,
                                                   std::chrono::steady_clock::duration idle_limit) {
  for (;;) {
    // Sleeps first, so the first sweep comes one interval after start. With a 10-minute limit at
    // minute 30, the cutoff is minute 20, and an upload last fed at minute 19 is abandoned.
    co_await sleep_for(interval);
    co_await abandon_uploads_idle_since(*registry, monotonic_now() - idle_limit);
  }
}

}  // namespace calvenmoor
