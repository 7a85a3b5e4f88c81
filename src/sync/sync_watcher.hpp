#pragma once
// The sync watcher: a recursive watch over the shared roots that exist at start, whose
// notices reach an event loop on the program runtime through a queue of 100 events. The
// loop keeps, per path, one settle-and-push task (sync_push.hpp) started by the latest
// notice; every newer notice for the path cancels its previous task, also one that is not
// taken (removed, not a file, an ignored name, the data folder).
//  - Only created and modified notices count ("CREATE" / "MODIFY"); a path is taken when
//    it is a regular file, its name is not ignored and it lies in a root of
//    `shared_folders` as the list is at that moment.
//  - The roots are read once, at start, and watched in the background (the caller never
//    waits on their file systems); the watch never changes afterwards (folders that appear
//    inside a watched tree are watched as they appear).
//  - Releasing the handle ends every watch and, through the closed queue, the event loop.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "identity/crypto_state.hpp"
#include "platform/folder_watcher.hpp"
#include "sync/sync_push.hpp"
#include "util/bounded_queue.hpp"

namespace calvenmoor {

inline constexpr std::size_t WATCH_EVENT_CAPACITY = 100;

using WatchQueue = BoundedQueue<WatchEvent>;
using SyncWatchHandle = std::unique_ptr<FolderWatcher>;

// Starts the watch and the event loop (on `executor`) and returns without touching the
// roots. Fails only when the watch facility cannot be created; roots that are missing or
// cannot be watched are skipped silently.
std::expected<SyncWatchHandle, std::string> start_sync_watcher(std::shared_ptr<CryptoState> state,
                                                               boost::asio::any_io_executor executor,
                                                               std::chrono::milliseconds settle_delay = SYNC_SETTLE_DELAY);

// The watch's handler, on the watch thread: errors are dropped; an event waits for room in
// the queue (nothing is discarded because the queue is full) and is dropped once the
// consumer is gone or `stop` is triggered.
void on_watch_event(const WatchQueue::Sender& events, std::expected<WatchEvent, std::string> notice,
                    std::stop_token stop = {});

// Consumes the queue until every sender is gone; tasks still running then go on.
boost::asio::awaitable<void> run_sync_event_loop(WatchQueue::Receiver events, std::shared_ptr<CryptoState> state,
                                                 std::chrono::milliseconds settle_delay = SYNC_SETTLE_DELAY);

}  // namespace calvenmoor
