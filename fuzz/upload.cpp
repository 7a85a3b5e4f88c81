// Upload frames of two connections across transfer ids (see frames.hpp): the kind's low bit
// names the connection (phone-1's or phone-2's); a kind with its high bit set ends that
// connection instead, abandoning its uploads, and the next frame of that kind comes on a new
// one. "@root" in a frame's header stands for the shared root (shared_root.hpp). An upload
// that completes leaves its target with the announced size; once every connection has ended
// the registry is empty and no temporary file is left.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "files/chunk_frame.hpp"
#include "files/chunk_metadata.hpp"
#include "files/transfer_registry.hpp"
#include "files/upload_receiver.hpp"
#include "frames.hpp"
#include "shared_root.hpp"
#include "run_task.hpp"
#include "scratch_folder.hpp"

namespace {

using namespace calvenmoor;

// Where an upload's chunk 0 said its file goes, and how large it is.
struct Announced {
  std::filesystem::path target;
  std::uint64_t size = 0;
};

boost::asio::awaitable<void> feed(std::vector<fuzzing::Frame> frames, std::filesystem::path root) {
  auto registry = new_transfer_registry();
  const std::vector<std::string> roots{root.string()};
  const std::string devices[2] = {"phone-1", "phone-2"};
  UploadOwner owners[2] = {new_upload_owner(), new_upload_owner()};
  std::map<UploadKey, Announced> announced;

  for (const auto& frame : frames) {
    const int connection = frame.kind & 1;
    if (frame.kind & 0x80) {
      co_await abandon_uploads_of(*registry, owners[connection]);
      owners[connection] = new_upload_owner();
      continue;
    }
    const std::string message = fuzzing::frame_with_root(frame.bytes, root.string());
    auto done = co_await handle_upload_chunk(message, *registry, owners[connection], devices[connection], roots, false);
    auto parts = split_chunk_frame(message);
    auto header = parts ? parse_chunk_metadata(parts->header) : std::unexpected(std::string());
    if (!header || !done) continue;
    const UploadKey key{owners[connection], header->transfer_id};
    if (header->chunk_index == 0) {
      announced[key] = {std::filesystem::path(header->destination_folder.value_or("")) / header->file_name,
                        header->file_size};
    }
    if (header->total_chunks == 0 || header->chunk_index != header->total_chunks - 1) continue;
    const Announced& upload = announced.at(key);
    std::error_code error;
    if (std::filesystem::file_size(upload.target, error) != upload.size || error) __builtin_trap();
  }

  for (const UploadOwner owner : owners) co_await abandon_uploads_of(*registry, owner);
  auto uploads = co_await registry->uploads.read();
  if (!uploads->empty() || !registry->starting.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::cleared_scratch_folder();
  const std::filesystem::path root = fuzzing::make_shared_root();
  fuzzing::run_task(feed(fuzzing::split_frames(data, size, 64), root));
  if (fuzzing::holds_upload_temporary(root)) __builtin_trap();
  return 0;
}
