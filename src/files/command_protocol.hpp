#pragma once
// The sealed command protocol shared by the LAN and the internet channel: how a command's
// path is resolved and decided, the READ_DIR replies and the chunking rules of a stream (the
// messages' text is in wire/file_messages). Opening a command is in
// files/sealed_command, carrying it out in files/command_decision, the start of a stream in
// files/download_start; printing and queueing belong to each channel.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/access.hpp"
#include "util/json.hpp"
#include "wire/file_messages.hpp"

namespace calvenmoor {

// Read size and largest payload of a download chunk.
inline constexpr std::uint64_t STREAM_CHUNK_SIZE = 524'288;
inline constexpr std::size_t kTransferIdLength = 16;
// Longest "file_id" a RESUME_STREAM may carry: the id goes into every chunk of the stream, so
// a longer one would make each queued chunk as large as it is.
inline constexpr std::size_t kMaxFileIdLength = 1024;
// Transfer id of a RESUME_STREAM that carries no "file_id".
inline constexpr std::string_view kFallbackTransferId = "fallback_id";
// Failure text of a READ_DIR whose path is refused while no folder is shared.
inline constexpr std::string_view kNothingSharedText = "Access denied: no folder is shared";

// The first shared root joined with the command's path ("." when nothing is shared); an
// absolute path replaces the base, an empty one leaves the base itself.
std::filesystem::path resolve_command_path(const std::vector<std::filesystem::path>& roots,
                                           std::string_view command_path);

// The directory that a READ_DIR lists, opened once it has been decided on: the resolved path
// when what it leads to is allowed, else the first shared root; nothing when the path is
// refused and no folder is shared. The listing reads only through `folder`.
struct ReadDirTarget {
  std::string path;
  std::expected<FileHandle, CheckedOpenError> folder;
};
std::optional<ReadDirTarget> read_dir_target(const AccessScope& scope, std::string_view command_path);

// {"files","share_entire_pc","shared_folders","status":"SUCCESS"}
Json read_dir_success_reply(const std::vector<FileEntry>& files, const std::vector<std::string>& shared_folders,
                            bool share_entire_pc);
// {"message","status":"ERROR"}
Json read_dir_failure_reply(std::string_view message);
// Lists `target` (or refuses with kNothingSharedText when there is none) and builds the reply.
Json read_dir_reply(std::optional<ReadDirTarget> target, const std::vector<std::string>& shared_folders,
                    bool share_entire_pc);
// The same reply's compact text (as to_compact_text writes it) in blocks of about
// `block_bytes` each, written straight from the listing as it is read: no JSON tree or list
// of the entries, and no one string that is copied each time it doubles, so a large folder's
// reply costs little more than its text.
inline constexpr std::size_t kReplyTextBlockBytes = 1 << 20;
std::vector<std::string> read_dir_reply_text(std::optional<ReadDirTarget> target,
                                             const std::vector<std::string>& shared_folders, bool share_entire_pc,
                                             std::size_t block_bytes = kReplyTextBlockBytes);

// The values every stream derives once it has opened its file.
struct StreamPlan {
  std::string file_name;        // last path component as UTF-8; "file" when there is none
  std::uint64_t total_chunks;   // of the whole file, also when resuming
  std::string transfer_id;
  std::uint64_t first_index;    // index of the first chunk sent
  std::uint64_t start_offset;   // where reading starts (the resume offset, or 0)
};

// The stream's name for its file.
std::string stream_file_name(const std::filesystem::path& path);
// size / chunk_size rounded up, computed in double precision and saturating; 1 for size 0.
std::uint64_t total_chunks(std::uint64_t size, std::uint64_t chunk_size = STREAM_CHUNK_SIZE);
// 0, or for a resume resume_offset / 524,288.
std::uint64_t first_chunk_index(bool resume, std::uint64_t resume_offset);
// For a resume the file id ("fallback_id" when none), else a fresh random id.
std::expected<std::string, std::string> stream_transfer_id(bool resume, const std::optional<std::string>& file_id);
std::expected<StreamPlan, std::string> plan_stream(const std::filesystem::path& path, std::uint64_t size,
                                                   bool resume, const std::optional<std::string>& file_id,
                                                   std::uint64_t resume_offset);

// `length` characters, each drawn evenly from a-z, A-Z, 0-9. Fails only when the operating
// system's random source fails.
std::expected<std::string, std::string> random_transfer_id(std::size_t length = kTransferIdLength);

}  // namespace calvenmoor
