#pragma once
// The sealed commands and what answers them, on both channels and in sync pushes: the command
// itself, the READ_DIR replies, FILE_START, the chunk headers of binary frames, the LAN's
// FILE_CHUNK and the sync push's SYNC_DELTA. Texts are compact JSON, keys in alphabetical order.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/sealing.hpp"
#include "util/json.hpp"

namespace calvenmoor {

enum class CommandAction { ReadDir, DownloadFile, ResumeStream };

// A command's fields with their defaults: "path" counts as empty unless it is a string;
// "file_id" only when it is a string; "resume_offset" only when it is a non-negative integer
// (otherwise 0).
struct FileCommand {
  CommandAction action = CommandAction::ReadDir;
  std::string path;
  std::optional<std::string> file_id;
  std::uint64_t resume_offset = 0;
};

// An opened command's plaintext as JSON. Errors: "Invalid UTF8: {}", "Invalid JSON: {}".
std::expected<Json, std::string> parse_command_plaintext(std::string_view plaintext);

// Nothing when "action" is missing, not a string, or not exactly "READ_DIR", "DOWNLOAD_FILE"
// or "RESUME_STREAM": such a command is ignored without a reply.
std::optional<FileCommand> read_file_command(const Json& command);

// One listed entry: {"is_dir","name","path","size"}.
Json directory_entry_message(bool is_dir, std::string_view name, std::string_view path, std::uint64_t size);
// {"files":entries,"share_entire_pc","shared_folders","status":"SUCCESS"}
Json read_dir_success_message(Json entries, const std::vector<std::string>& shared_folders, bool share_entire_pc);
// {"message","status":"ERROR"}
Json read_dir_failure_message(std::string_view message);

// The same READ_DIR replies' text, written entry by entry in blocks of about `block_bytes`
// each: no JSON tree or list of the entries, and no one string that is copied each time it
// doubles. Strings are escaped as to_compact_text escapes them.
class ReadDirReplyText {
 public:
  explicit ReadDirReplyText(std::size_t block_bytes);
  ~ReadDirReplyText();
  ReadDirReplyText(const ReadDirReplyText&) = delete;
  ReadDirReplyText& operator=(const ReadDirReplyText&) = delete;

  void entry(bool is_dir, std::string_view name, std::string_view path, std::uint64_t size);
  // The success reply's blocks, the entries so far first.
  std::vector<std::string> success(const std::vector<std::string>& shared_folders, bool share_entire_pc) &&;
  // The failure reply's blocks; no entry may have been written.
  std::vector<std::string> failure(std::string_view message) &&;

 private:
  class Writer;
  std::unique_ptr<Writer> writer_;
  bool first_entry_ = true;
};

// {"fileName","totalChunks","totalSize","transferId","type":"FILE_START"}
Json file_start_message(std::string_view file_name, std::uint64_t total_chunks, std::uint64_t total_size,
                        std::string_view transfer_id);
// {"chunkIndex","fileName","fileSize","totalChunks","transferId"}: the header of a download
// chunk frame on the internet link.
Json download_chunk_header(std::uint64_t chunk_index, std::string_view file_name, std::uint64_t file_size,
                           std::uint64_t total_chunks, std::string_view transfer_id);

// The wire text of one FILE_CHUNK envelope
// ({"chunkIndex","data","nonce","transferId","type":"FILE_CHUNK"} sealed), written directly
// into reused buffers: `chunk` holds kSealTagBytes free bytes followed by the chunk's bytes (it
// is sealed in place, and its base64 is "data"); `inner` is scratch space; the envelope text is
// written into `out` (cleared first). `transfer_id_json` is the transfer id already written as
// a JSON string.
std::expected<void, std::string> build_file_chunk_envelope(const BoxKey& key, std::uint64_t chunk_index,
                                                           std::string_view transfer_id_json, std::span<char> chunk,
                                                           std::string& inner, std::string& out);
// A transfer id written as a JSON string, for build_file_chunk_envelope.
std::string transfer_id_json(std::string_view transfer_id);

// {"action","relative_path","timestamp","type":"SYNC_DELTA"}
std::string sync_delta_text(std::string_view action, std::string_view relative_path, std::uint64_t timestamp);
// A sync push's FILE_START: file_start_message with its "relativePath".
std::string sync_file_start_text(std::string_view file_name, std::uint64_t total_chunks, std::uint64_t total_size,
                                 std::string_view transfer_id, std::string_view relative_path);
// A sync push's chunk header: download_chunk_header with "destinationFolder":"Downloads" and
// its "relativePath".
std::string sync_chunk_header_text(std::uint64_t chunk_index, std::string_view file_name, std::uint64_t file_size,
                                   std::uint64_t total_chunks, std::string_view transfer_id,
                                   std::string_view relative_path);

}  // namespace calvenmoor
