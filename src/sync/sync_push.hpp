#pragma once
// The push of one changed file to the connected phones: wait until the file has stopped
// changing, announce it (SYNC_DELTA), then send its whole content as a transfer (FILE_START,
// then 64 KiB chunk frames). Nothing is sealed and nothing is printed.
//  - Settling: up to SYNC_SETTLE_ATTEMPTS attempts; each waits `settle_delay`, opens the
//    file (only once what it leads to lies in what is shared, as a download opens it) and
//    reads its size, waits again and reads its size by path. Equal non-zero sizes
//    settle it; an empty file never settles.
//  - Recipients: every LAN connection of `connected_peers`, copied once per push, and the
//    internet peer's outbound queue, only while `webrtc_peer_id` names a device whose key
//    is pinned in `peers` (looked up for every message). Each recipient receives SYNC_DELTA,
//    FILE_START, chunk 0, chunk 1, ... in that order; a failed put is skipped.
//  - Each recipient takes the push at its own pace (its part reads the chunks for itself): a
//    queue that is full holds up only its own recipient. A recipient whose queue has taken
//    nothing for `stall_limit` (while a message waits for room) misses the rest of the push.
//  - Cancelling the task stops it at its next wait (timer, file call or put); it sends
//    nothing further and ends without an exception. Any other exception escapes.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "identity/crypto_state.hpp"

namespace calvenmoor {

inline constexpr int SYNC_SETTLE_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds SYNC_SETTLE_DELAY{500};
inline constexpr std::size_t SYNC_CHUNK_SIZE = 65536;
inline constexpr std::chrono::milliseconds SYNC_RECIPIENT_STALL_LIMIT{20'000};

// `action` is "CREATE" or "MODIFY"; `relative_path` uses "/" separators.
boost::asio::awaitable<void> settle_and_push_file(std::filesystem::path path, std::string action,
                                                  std::string relative_path, std::shared_ptr<CryptoState> state,
                                                  std::chrono::milliseconds settle_delay = SYNC_SETTLE_DELAY,
                                                  std::chrono::milliseconds stall_limit = SYNC_RECIPIENT_STALL_LIMIT);

}  // namespace calvenmoor
