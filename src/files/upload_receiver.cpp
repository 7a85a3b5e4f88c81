#include "files/upload_receiver.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <ranges>
#include <system_error>

#include "files/access.hpp"
#include "files/chunk_frame.hpp"
#include "files/chunk_metadata.hpp"
#include "files/transfer_bounds.hpp"
#include "identity/crypto_state.hpp"
#include "util/line_text.hpp"
#include "util/utf8.hpp"
#include "util/blocking_task.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

constexpr std::string_view kUnauthorized = "Unauthorized destination folder";
constexpr std::string_view kBackgroundFailed = "background task failed";
constexpr std::string_view kOtherFileName = "Chunk names another file than its upload's first chunk";
constexpr std::string_view kNotFound = "Transfer ID not found in registry";

using Result = std::expected<void, std::string>;

// Failures of the file system are printed here as well as returned.
std::unexpected<std::string> printed_failure(std::string text) {
  eprint_line(text);
  return std::unexpected(std::move(text));
}

// A name holding a control character could forge printed lines, and one holding a
// bidirectional control or a line separator shows as another name; no user file has one.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos &&
         !holds_disguising_character(name);
}

bool is_absolute_without_dots(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  for (auto part : std::views::split(path, '/')) {
    std::string_view component(part.begin(), part.end());
    if (component == "." || component == "..") return false;
  }
  return true;
}

// What chunk 0 opens: the output in its folder, or the failure text to return.
struct Opened {
  std::optional<UploadFile> file;
  std::string failure;
  bool unauthorized = false;
};

Opened open_output(const std::filesystem::path& folder, const std::string& file_name,
                   const std::vector<std::filesystem::path>& roots, bool share_entire_pc) {
  auto file = UploadFile::open_folder(folder);
  if (!file) return {std::nullopt, file.error()};
  // The folder that was opened, wherever its path led, must still lie in what is shared.
  auto location = file->folder_location();
  if (!location || !is_shared_location(roots, share_entire_pc, *location)) return {std::nullopt, "", true};
  if (auto created = file->create(file_name); !created) return {std::nullopt, created.error()};
  return {std::move(*file), ""};
}

// The refusal of a new upload past the bounds of its connection and its device; the upload
// it would replace (same connection, same id) does not count, uploads still starting do.
std::optional<std::string> bound_refusal(const TransferRegistry::Map& uploads,
                                         const std::vector<std::shared_ptr<UploadReservation>>& starting,
                                         const UploadKey& key, std::string_view device_id) {
  std::size_t of_connection = 0;
  std::size_t of_device = 0;
  auto count = [&](const UploadKey& other, std::string_view other_device) {
    if (other == key) return;
    if (other.owner == key.owner) ++of_connection;
    if (other_device == device_id) ++of_device;
  };
  for (const auto& [other, upload] : uploads) count(other, upload->device_id);
  for (const auto& reservation : starting) count(reservation->key, reservation->device_id);
  if (of_connection >= UNFINISHED_UPLOADS_PER_CONNECTION) {
    return fmt::format("Too many unfinished uploads on this connection ({})", of_connection);
  }
  if (of_device >= UNFINISHED_UPLOADS_PER_DEVICE) {
    return fmt::format("Too many unfinished uploads from device {} ({})", device_id_for_line(device_id), of_device);
  }
  return std::nullopt;
}

using Started = std::expected<std::shared_ptr<ActiveTransfer>, std::string>;

// Chunk 0's file-system part: test and create the destination, create the output. Runs
// without the registry's lock, since the destination's file system may not answer.
boost::asio::awaitable<Started> make_output(const ChunkMetadata& header, const UploadKey& key,
                                            std::string_view device_id, const std::vector<std::string>& shared_roots,
                                            bool share_entire_pc) {
  const std::string destination = header.destination_folder.value_or("");
  const auto roots = to_shared_folder_paths(shared_roots);
  // Both checks wait on the file system: on the blocking pool.
  enum class Destination { refused, missing, present };
  auto check = [&] {
    if (!destination_is_allowed(destination, header.file_name, roots, share_entire_pc)) return Destination::refused;
    struct stat info {};
    return ::stat(destination.c_str(), &info) == 0 ? Destination::present : Destination::missing;
  };
  const auto checked = co_await run_blocking(check);
  if (!checked || *checked == Destination::refused) co_return std::unexpected(std::string(kUnauthorized));
  if (*checked == Destination::missing) {
    auto created = co_await run_blocking([&] { return create_missing_folders(destination, roots, share_entire_pc); });
    if (!created || !*created) {
      co_return printed_failure(fmt::format("Failed to create directory {}: {}", destination,
                                            created ? created->error() : std::string(kBackgroundFailed)));
    }
  }
  const std::filesystem::path target = std::filesystem::path(destination) / header.file_name;
  auto opened = co_await run_blocking([&] { return open_output(destination, header.file_name, roots, share_entire_pc); });
  if (opened && opened->unauthorized) co_return std::unexpected(std::string(kUnauthorized));
  if (!opened || !opened->file) {
    co_return printed_failure(fmt::format("Failed to create file {}: {}", path_text(target),
                                          opened ? opened->failure : std::string(kBackgroundFailed)));
  }
  co_return std::make_shared<ActiveTransfer>(std::move(*opened->file), header.file_name, header.file_size, key.owner,
                                             std::string(device_id));
}

// Chunk 0: a place is reserved under the registry's write lock (so the bounds hold), the
// output is made without it, and the upload is entered under it again, replacing one of the
// same connection and id. An upload whose connection ended meanwhile is not entered.
boost::asio::awaitable<Started> start_upload(const ChunkMetadata& header, TransferRegistry& registry,
                                             const UploadKey& key, std::string_view device_id,
                                             const std::vector<std::string>& shared_roots, bool share_entire_pc) {
  auto reservation = std::make_shared<UploadReservation>(UploadReservation{key, std::string(device_id)});
  {
    auto uploads = co_await registry.uploads.write();
    if (auto refusal = bound_refusal(*uploads, registry.starting, key, device_id)) {
      co_return std::unexpected(std::move(*refusal));
    }
    registry.starting.push_back(reservation);
  }
  auto made = co_await make_output(header, key, device_id, shared_roots, share_entire_pc);
  std::vector<std::shared_ptr<ActiveTransfer>> let_go;  // a replaced upload, or this one when abandoned
  {
    auto uploads = co_await registry.uploads.write();
    std::erase(registry.starting, reservation);
    if (made && !reservation->abandoned) {
      auto& entry = (*uploads)[key];
      if (entry) let_go.push_back(std::move(entry));
      entry = *made;
    } else if (made) {
      let_go.push_back(std::move(*made));
      made = std::unexpected(std::string(kNotFound));
    }
  }
  if (!let_go.empty()) co_await release_off_runtime(std::move(let_go));
  co_return made;
}

// A second chunk 0 of the same id may have replaced this upload meanwhile; that one stays.
boost::asio::awaitable<void> remove_from_registry(TransferRegistry& registry, const UploadKey& key,
                                                  const std::shared_ptr<ActiveTransfer>& transfer) {
  auto uploads = co_await registry.uploads.write();
  auto found = uploads->find(key);
  if (found != uploads->end() && found->second == transfer) uploads->erase(found);
}

bool is_last_chunk(const ChunkMetadata& header) {
  return header.total_chunks != 0 && header.chunk_index == header.total_chunks - 1;
}

}  // namespace

bool destination_is_allowed(std::string_view destination, std::string_view file_name,
                            const std::vector<std::filesystem::path>& roots, bool share_entire_pc) {
  if (!is_absolute_without_dots(destination) || !is_plain_name(file_name)) return false;
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(destination), error);
  return !error && is_shared_location(roots, share_entire_pc, resolved);
}

boost::asio::awaitable<Result> handle_upload_chunk(std::string_view message, TransferRegistry& registry,
                                                   UploadOwner owner, std::string_view device_id,
                                                   const std::vector<std::string>& shared_roots,
                                                   bool share_entire_pc) {
  auto frame = split_chunk_frame(message);
  if (!frame) co_return std::unexpected(frame.error());
  auto header = parse_chunk_metadata(frame->header);
  if (!header) co_return std::unexpected(header.error());

  const UploadKey key{owner, header->transfer_id};
  std::shared_ptr<ActiveTransfer> transfer;
  // The failure that ends the upload: a last chunk of the wrong size, a write or the final
  // sync that failed. Such an upload can never complete, so its temporary file goes at once.
  std::optional<std::string> ended;
  if (header->chunk_index != 0) {
    auto uploads = co_await registry.uploads.write();
    auto found = uploads->find(key);
    if (found == uploads->end()) co_return std::unexpected(std::string(kNotFound));
    transfer = found->second;
    // Only chunk 0's name was checked: a later chunk names the same file or is refused.
    if (header->file_name != transfer->file_name) co_return std::unexpected(std::string(kOtherFileName));
    transfer->last_chunk_at = monotonic_now();
  } else {
    auto started = co_await start_upload(*header, registry, key, device_id, shared_roots, share_entire_pc);
    if (!started) co_return std::unexpected(std::move(started.error()));
    transfer = std::move(*started);
  }

  {
    auto guard = co_await transfer->mutex.lock();
    const std::string_view payload = frame->payload;
    // The payload (one message, at most a few hundred KiB) is written here: a write into the
    // page cache is short, and handing each chunk to the blocking pool costs two thread
    // wake-ups, measured at a third of the throughput. Each upload runs on a lane of its own
    // (files/upload_lanes), so a write that hangs holds up its upload and one runtime worker,
    // not its connection. Creation and sync, which can take long, go to the pool.
    if (!payload.empty()) {
      if (auto written = transfer->file.write(payload); !written) {
        ended = printed_failure(fmt::format("Error writing payload for {}: {}", header->file_name, written.error()))
                    .error();
      } else {
        transfer->bytes_written += payload.size();
      }
    }
    if (!ended && !is_last_chunk(*header)) co_return Result{};
    if (ended) {
      // Nothing more of it can be written in order.
    } else if (transfer->bytes_written != transfer->file_size) {
      // Missing, surplus or repeated chunks: the file is not the one announced, and the
      // target, if any, stays as it was.
      ended = fmt::format("Upload size mismatch for {}: declared {} bytes, received {}", header->file_name,
                          transfer->file_size, transfer->bytes_written.load());
    } else {
      // Writes go straight to the file, so there is nothing to flush before the sync.
      auto committed = co_await run_blocking([&] { return transfer->file.commit(); });
      if (!committed || !*committed) {
        ended = printed_failure(fmt::format("Error syncing file {}: {}", header->file_name,
                                            committed ? committed->error() : std::string(kBackgroundFailed)))
                    .error();
      }
    }
    if (ended) {
      // Closing and removing the temporary file can hang on its file system.
      auto discarded = co_await run_blocking([&] {
        transfer->file.discard();
        return true;
      });
      (void)discarded;
    }
  }

  co_await remove_from_registry(registry, key, transfer);
  // The last holder closes the file: off the runtime's workers too.
  if (transfer.use_count() == 1) {
    std::vector<std::shared_ptr<ActiveTransfer>> last{std::move(transfer)};
    co_await release_off_runtime(std::move(last));
  }
  if (ended) co_return std::unexpected(std::move(*ended));
  print_fmt("✅ Transfer complete: {}", header->file_name);
  co_return Result{};
}

}  // namespace calvenmoor
