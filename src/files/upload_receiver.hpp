#pragma once
// The upload receiver: one `ChunkFrame` per call. Chunk 0 tests the destination, creates it
// when missing, creates the output and enters the upload into the registry; every chunk
// appends its payload in arrival order; the last chunk removes the upload from the registry
// and, when the bytes written are exactly the announced size, syncs the file and puts it in
// place of the target ("✅ Transfer complete: {}"); otherwise it removes the temporary file
// and fails with "Upload size mismatch for {}: declared {} bytes, received {}". A write or
// final sync that fails ends the upload the same way, at once. An upload belongs to the
// connection that started it, and a new one is refused past the bounds of files/transfer_bounds.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "files/transfer_registry.hpp"

namespace calvenmoor {

// `message` is the whole binary message; `owner` the connection or data channel it came on
// and `device_id` the device that connection authenticated (both recorded by chunk 0);
// `shared_roots` are the roots as UTF-8 texts and `share_entire_pc` the flag, both copied out
// of `CryptoState` just before the call. The caller awaits the call at once (the arguments
// must outlive it) and before it handles its next message. Errors: the receiver's texts
// ("Transfer ID not found in registry" also for another connection's transfer id; "Too many
// unfinished uploads on this connection ({})", "Too many unfinished uploads from device {}
// ({})"); the file-system failures are also printed to the error output.
boost::asio::awaitable<std::expected<void, std::string>> handle_upload_chunk(
    std::string_view message, TransferRegistry& registry, UploadOwner owner, std::string_view device_id,
    const std::vector<std::string>& shared_roots, bool share_entire_pc);

// The destination rule of chunk 0: `destination` absolute with no "." or ".." component, and
// `file_name` one plain name (not empty, not "." or "..", no "/", "\", ":" or control
// character U+0000 to U+001F or U+007F); then, unless
// share-entire-PC is on, the destination (its longest existing part resolved, the rest
// appended) lies inside a shared root.
bool destination_is_allowed(std::string_view destination, std::string_view file_name,
                            const std::vector<std::filesystem::path>& roots, bool share_entire_pc);

}  // namespace calvenmoor
