/*
 * Holds the protocol rules shared by both channels: path resolution, choosing a READ_DIR target,
 * building READ_DIR replies and planning a stream. read_dir_target resolves a command path against
 * the first root and opens it through the access check, falling back to the first root when that
 * fails. read_dir_reply builds the reply as a JSON tree from that target, and read_dir_reply_text
 * writes it as blocks of text. plan_stream combines stream_file_name, total_chunks,
 * stream_transfer_id and first_chunk_index into one StreamPlan.
 */
#include "files/command_protocol.hpp"

#include <cmath>
#include <limits>

#include "platform/random.hpp"
#include "util/utf8.hpp"

namespace calvenmoor {

std::filesystem::path resolve_command_path(const std::vector<std::filesystem::path>& roots,
                                           std::string_view command_path) {
  // Only the first root serves as the base. For example, roots {/a, /b} with the path "x" resolve
  // to /a/x.
  std::filesystem::path base = roots.empty() ? std::filesystem::path(".") : roots.front();
  if (command_path.empty()) return base;
  return base / std::filesystem::path(command_path);
}

std::optional<ReadDirTarget> read_dir_target(const AccessScope& scope, std::string_view command_path) {
  auto resolved = resolve_command_path(scope.roots, command_path);
  auto folder = open_checked(scope, resolved, OpenedType::folder);
  using Kind = CheckedOpenError::Kind;
  // The code falls back only for refused or unreachable paths. Any other open error keeps the
  // resolved path and carries the error inside the target, so the listing reports it.
  if (folder || (folder.error().kind != Kind::refused && folder.error().kind != Kind::unreachable)) {
    return ReadDirTarget{path_text(resolved), std::move(folder)};
  }
  if (scope.roots.empty()) return std::nullopt;
  // The fallback opens the first root through open_unchecked rather than open_checked.
  return ReadDirTarget{path_text(scope.roots.front()), open_unchecked(scope.roots.front(), OpenedType::folder)};
}

Json read_dir_success_reply(const std::vector<FileEntry>& files, const std::vector<std::string>& shared_folders,
                            bool share_entire_pc) {
  Json entries = Json::array();
  for (const auto& file : files) entries.push_back(file.to_json());
  return read_dir_success_message(std::move(entries), shared_folders, share_entire_pc);
}

Json read_dir_failure_reply(std::string_view message) { return read_dir_failure_message(message); }

Json read_dir_reply(std::optional<ReadDirTarget> target, const std::vector<std::string>& shared_folders,
                    bool share_entire_pc) {
  if (!target) return read_dir_failure_reply(kNothingSharedText);
  auto listing = list_opened_directory(std::move(target->folder), target->path);
  if (!listing) return read_dir_failure_reply(listing.error());
  return read_dir_success_reply(*listing, shared_folders, share_entire_pc);
}

std::vector<std::string> read_dir_reply_text(std::optional<ReadDirTarget> target,
                                             const std::vector<std::string>& shared_folders, bool share_entire_pc,
                                             std::size_t block_bytes) {
  // A missing target becomes the same kNothingSharedText failure that read_dir_reply uses, so both
  // reply forms fail alike.
  std::expected<DirectoryReader, std::string> reader =
      target ? DirectoryReader::open(std::move(target->folder), target->path)
             : std::unexpected(std::string(kNothingSharedText));
  ReadDirReplyText reply(block_bytes);
  if (!reader) return std::move(reply).failure(reader.error());
  while (const ListedEntry* file = reader->next()) reply.entry(file->is_dir, file->name, file->path, file->size);
  return std::move(reply).success(shared_folders, share_entire_pc);
}

std::string stream_file_name(const std::filesystem::path& path) {
  // The last named component: trailing separators and "." do not count; "..", the root or
  // nothing at all leave no name.
  std::filesystem::path last;
  // Iterating a path yields its elements, and a trailing separator yields an empty one. So "/a/b/"
  // gives "b", "a/." gives "a" and "a/../b" gives "b".
  for (const auto& part : path) {
    if (!part.empty() && part != ".") last = part;
  }
  // A lone root "/" or a path ending in ".." gives "file", as does an empty path.
  if (last.empty() || last == ".." || last == "/") return "file";
  return path_text(last);
}

std::uint64_t total_chunks(std::uint64_t size, std::uint64_t chunk_size) {
  // A zero-byte file is still sent as one chunk.
  if (size == 0) return 1;
  // For example, 1,048,577 bytes over 524,288 is about 2.0000019, which rounds up to 3. A
  // chunk_size of 0 gives infinity, which the next check saturates.
  const double chunks = std::ceil(static_cast<double>(size) / static_cast<double>(chunk_size));
  constexpr double kLimit = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  // The limit rounds up to 2^64 as a double, so this catches every quotient that would not fit
  // before the cast.
  if (chunks >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(chunks);
}

std::uint64_t first_chunk_index(bool resume, std::uint64_t resume_offset) {
  // For example, an offset of 1,000,000 gives index 1, while start_offset in the plan stays
  // 1,000,000. The index is rounded down, but reading starts at the exact offset.
  return resume ? resume_offset / STREAM_CHUNK_SIZE : 0;
}

std::expected<std::string, std::string> stream_transfer_id(bool resume, const std::optional<std::string>& file_id) {
  // A resume never draws a new id; the device's file_id is used as it is.
  if (resume) return file_id.value_or(std::string(kFallbackTransferId));
  return random_transfer_id(kTransferIdLength);
}

std::expected<StreamPlan, std::string> plan_stream(const std::filesystem::path& path, std::uint64_t size,
                                                   bool resume, const std::optional<std::string>& file_id,
                                                   std::uint64_t resume_offset) {
  auto transfer_id = stream_transfer_id(resume, file_id);
  if (!transfer_id) return std::unexpected(transfer_id.error());
  return StreamPlan{stream_file_name(path), total_chunks(size), std::move(*transfer_id),
                    first_chunk_index(resume, resume_offset), resume ? resume_offset : 0};
}

std::expected<std::string, std::string> random_transfer_id(std::size_t length) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  return random_text(kAlphabet, length);
}

}  // namespace calvenmoor
