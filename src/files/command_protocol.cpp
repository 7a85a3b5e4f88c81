#include "files/command_protocol.hpp"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "platform/random.hpp"
#include "util/utf8.hpp"

namespace calvenmoor {

std::expected<Json, std::string> parse_command_plaintext(std::string_view plaintext) {
  if (auto error = utf8_error(plaintext)) return std::unexpected("Invalid UTF8: " + *error);
  auto parsed = parse_lenient(plaintext);
  if (!parsed) return std::unexpected("Invalid JSON: " + parsed.error());
  return parsed;
}

std::optional<FileCommand> read_file_command(const Json& command) {
  const std::string* action = string_member(command, "action");
  if (action == nullptr) return std::nullopt;
  FileCommand out;
  const std::string& name = *action;
  if (name == "READ_DIR") {
    out.action = CommandAction::ReadDir;
  } else if (name == "DOWNLOAD_FILE") {
    out.action = CommandAction::DownloadFile;
  } else if (name == "RESUME_STREAM") {
    out.action = CommandAction::ResumeStream;
  } else {
    return std::nullopt;
  }
  if (const std::string* path = string_member(command, "path")) out.path = *path;
  if (const std::string* file_id = string_member(command, "file_id")) out.file_id = *file_id;
  if (auto offset = command.find("resume_offset"); offset != command.end()) {
    if (offset->is_number_unsigned()) {
      out.resume_offset = offset->get<std::uint64_t>();
    } else if (offset->is_number_integer() && offset->get<std::int64_t>() >= 0) {
      out.resume_offset = static_cast<std::uint64_t>(offset->get<std::int64_t>());
    }
  }
  return out;
}

std::filesystem::path resolve_command_path(const std::vector<std::filesystem::path>& roots,
                                           std::string_view command_path) {
  std::filesystem::path base = roots.empty() ? std::filesystem::path(".") : roots.front();
  if (command_path.empty()) return base;
  return base / std::filesystem::path(command_path);
}

std::optional<ReadDirTarget> read_dir_target(const AccessScope& scope, std::string_view command_path) {
  auto resolved = resolve_command_path(scope.roots, command_path);
  auto folder = open_checked(scope, resolved, OpenedType::folder);
  using Kind = CheckedOpenError::Kind;
  if (folder || (folder.error().kind != Kind::refused && folder.error().kind != Kind::unreachable)) {
    return ReadDirTarget{path_text(resolved), std::move(folder)};
  }
  if (scope.roots.empty()) return std::nullopt;
  return ReadDirTarget{path_text(scope.roots.front()), open_unchecked(scope.roots.front(), OpenedType::folder)};
}

Json read_dir_success_reply(const std::vector<FileEntry>& files, const std::vector<std::string>& shared_folders,
                            bool share_entire_pc) {
  Json entries = Json::array();
  for (const auto& file : files) entries.push_back(file.to_json());
  return Json{{"files", std::move(entries)},
              {"share_entire_pc", share_entire_pc},
              {"shared_folders", shared_folders},
              {"status", "SUCCESS"}};
}

Json read_dir_failure_reply(std::string_view message) {
  return Json{{"message", std::string(message)}, {"status", "ERROR"}};
}

Json read_dir_reply(std::optional<ReadDirTarget> target, const std::vector<std::string>& shared_folders,
                    bool share_entire_pc) {
  if (!target) return read_dir_failure_reply(kNothingSharedText);
  auto listing = list_opened_directory(std::move(target->folder), target->path);
  if (!listing) return read_dir_failure_reply(listing.error());
  return read_dir_success_reply(*listing, shared_folders, share_entire_pc);
}

namespace {

// Writes JSON text in blocks the way to_compact_text does: strings go through the library's
// own serializer (its escapes, and U+FFFD for invalid UTF-8), one at a time.
class CompactWriter {
 public:
  CompactWriter(std::vector<std::string>& blocks, std::size_t block_bytes)
      : blocks_(blocks),
        block_bytes_(block_bytes),
        serializer_(nlohmann::detail::output_adapter<char, std::string>(current_), ' ',
                    nlohmann::detail::error_handler_t::replace) {}

  CompactWriter& raw(std::string_view text) {
    current_.append(text);
    return *this;
  }
  CompactWriter& string(std::string_view text) {
    scratch_.get_ref<std::string&>().assign(text);
    serializer_.dump(scratch_, false, false, 0);
    return *this;
  }
  CompactWriter& boolean(bool value) { return raw(value ? "true" : "false"); }
  CompactWriter& number(std::uint64_t value) {
    fmt::format_to(std::back_inserter(current_), "{}", value);
    return *this;
  }
  // Once the block holds `block_bytes`, it is done; the next one starts with room for a block
  // and a long entry, so only the first block (of a reply that may be small) grows by copying.
  void end_full_block() {
    if (current_.size() < block_bytes_) return;
    blocks_.push_back(std::move(current_));
    current_ = std::string();
    current_.reserve(block_bytes_ + block_bytes_ / 16);
  }
  void finish() {
    if (!current_.empty()) blocks_.push_back(std::move(current_));
  }

 private:
  std::vector<std::string>& blocks_;
  const std::size_t block_bytes_;
  std::string current_;
  nlohmann::detail::serializer<Json> serializer_;
  Json scratch_ = std::string();
};

}  // namespace

std::vector<std::string> read_dir_reply_text(std::optional<ReadDirTarget> target,
                                             const std::vector<std::string>& shared_folders, bool share_entire_pc,
                                             std::size_t block_bytes) {
  std::expected<DirectoryReader, std::string> reader =
      target ? DirectoryReader::open(std::move(target->folder), target->path)
             : std::unexpected(std::string(kNothingSharedText));
  std::vector<std::string> blocks;
  CompactWriter writer(blocks, block_bytes);
  if (!reader) {
    writer.raw(R"({"message":)").string(reader.error()).raw(R"(,"status":"ERROR"})");
    writer.finish();
    return blocks;
  }
  // Members in sorted order, as in read_dir_success_reply.
  writer.raw(R"({"files":[)");
  bool first = true;
  while (const ListedEntry* file = reader->next()) {
    writer.raw(first ? R"({"is_dir":)" : R"(,{"is_dir":)").boolean(file->is_dir);
    writer.raw(R"(,"name":)").string(file->name).raw(R"(,"path":)").string(file->path);
    writer.raw(R"(,"size":)").number(file->size).raw("}");
    writer.end_full_block();
    first = false;
  }
  writer.raw(R"(],"share_entire_pc":)").boolean(share_entire_pc).raw(R"(,"shared_folders":[)");
  first = true;
  for (const std::string& folder : shared_folders) {
    writer.raw(first ? "" : ",").string(folder);
    first = false;
  }
  writer.raw(R"(],"status":"SUCCESS"})");
  writer.finish();
  return blocks;
}

std::string stream_file_name(const std::filesystem::path& path) {
  // The last named component: trailing separators and "." do not count; "..", the root or
  // nothing at all leave no name.
  std::filesystem::path last;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") last = part;
  }
  if (last.empty() || last == ".." || last == "/") return "file";
  return path_text(last);
}

std::uint64_t total_chunks(std::uint64_t size, std::uint64_t chunk_size) {
  if (size == 0) return 1;
  const double chunks = std::ceil(static_cast<double>(size) / static_cast<double>(chunk_size));
  constexpr double kLimit = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  if (chunks >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(chunks);
}

std::uint64_t first_chunk_index(bool resume, std::uint64_t resume_offset) {
  return resume ? resume_offset / STREAM_CHUNK_SIZE : 0;
}

std::expected<std::string, std::string> stream_transfer_id(bool resume, const std::optional<std::string>& file_id) {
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

Json file_start_message(std::string_view file_name, std::uint64_t total_chunks, std::uint64_t total_size,
                        std::string_view transfer_id) {
  return Json{{"fileName", std::string(file_name)},
              {"totalChunks", total_chunks},
              {"totalSize", total_size},
              {"transferId", std::string(transfer_id)},
              {"type", "FILE_START"}};
}

Json download_chunk_header(std::uint64_t chunk_index, std::string_view file_name, std::uint64_t file_size,
                           std::uint64_t total_chunks, std::string_view transfer_id) {
  return Json{{"chunkIndex", chunk_index},
              {"fileName", std::string(file_name)},
              {"fileSize", file_size},
              {"totalChunks", total_chunks},
              {"transferId", std::string(transfer_id)}};
}

std::expected<std::string, std::string> random_transfer_id(std::size_t length) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  return random_text(kAlphabet, length);
}

}  // namespace calvenmoor
