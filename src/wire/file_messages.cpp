/*
 * Reads an opened command and builds the texts sent back. A command's plaintext is checked as
 * UTF-8 and parsed, then read_file_command picks out its action and fields. READ_DIR replies come
 * either as Json trees or, through ReadDirReplyText, as blocks of text; its private Writer escapes
 * strings with the JSON library's serializer straight into the block being filled. A file chunk is
 * sealed twice: first the chunk's bytes, then the FILE_CHUNK text that holds their base64.
 */
#include "wire/file_messages.hpp"

#include <iterator>

#include <fmt/format.h>

#include "identity/base64.hpp"
#include "util/utf8.hpp"
#include "wire/envelope.hpp"

namespace calvenmoor {

std::expected<Json, std::string> parse_command_plaintext(std::string_view plaintext) {
  // UTF-8 is checked before parsing, so bad bytes are reported under their own prefix rather than
  // as a parse error.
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
  // A "path" or "file_id" of another type counts as absent: the path stays empty and file_id stays
  // unset.
  if (const std::string* path = string_member(command, "path")) out.path = *path;
  if (const std::string* file_id = string_member(command, "file_id")) out.file_id = *file_id;
  if (auto offset = command.find("resume_offset"); offset != command.end()) {
    // The JSON library reads nonnegative integers from text as unsigned. The signed branch admits
    // a nonnegative signed value, and a negative number, a float or any other type leaves the
    // offset at 0.
    if (offset->is_number_unsigned()) {
      out.resume_offset = offset->get<std::uint64_t>();
    } else if (offset->is_number_integer() && offset->get<std::int64_t>() >= 0) {
      out.resume_offset = static_cast<std::uint64_t>(offset->get<std::int64_t>());
    }
  }
  return out;
}

Json directory_entry_message(bool is_dir, std::string_view name, std::string_view path, std::uint64_t size) {
  return Json{{"is_dir", is_dir}, {"name", name}, {"path", path}, {"size", size}};
}

Json read_dir_success_message(Json entries, const std::vector<std::string>& shared_folders, bool share_entire_pc) {
  return Json{{"files", std::move(entries)},
              {"share_entire_pc", share_entire_pc},
              {"shared_folders", shared_folders},
              {"status", "SUCCESS"}};
}

Json read_dir_failure_message(std::string_view message) {
  return Json{{"message", std::string(message)}, {"status", "ERROR"}};
}

// Writes JSON text in blocks the way to_compact_text does: strings go through the library's
// own serializer (its escapes, and U+FFFD for invalid UTF-8), one at a time.
class ReadDirReplyText::Writer {
 public:
  // The serializer's output adapter holds a reference to current_, so current_ must stay the same
  // object. Invalid UTF-8 is replaced rather than thrown, and the space indent is never used
  // because nothing is pretty-printed.
  explicit Writer(std::size_t block_bytes)
      : block_bytes_(block_bytes),
        serializer_(nlohmann::detail::output_adapter<char, std::string>(current_), ' ',
                    nlohmann::detail::error_handler_t::replace) {}

  Writer& raw(std::string_view text) {
    current_.append(text);
    return *this;
  }
  Writer& string(std::string_view text) {
    // scratch_ stays a string Json whose buffer is reused for every string; dump, without pretty
    // printing or ASCII escaping, appends the quoted and escaped text to current_.
    scratch_.get_ref<std::string&>().assign(text);
    serializer_.dump(scratch_, false, false, 0);
    return *this;
  }
  Writer& boolean(bool value) { return raw(value ? "true" : "false"); }
  Writer& number(std::uint64_t value) {
    fmt::format_to(std::back_inserter(current_), "{}", value);
    return *this;
  }
  // Once the block holds `block_bytes`, it is done; the next one starts with room for a block
  // and a long entry, so only the first block (of a reply that may be small) grows by copying.
  void end_full_block() {
    // Blocks close only between entries, so a block can exceed block_bytes_ by up to one entry.
    // With block_bytes_ at 65536, the next block reserves 69632 bytes.
    if (current_.size() < block_bytes_) return;
    blocks_.push_back(std::move(current_));
    // Assigning keeps current_ as the object the serializer's adapter writes into.
    current_ = std::string();
    current_.reserve(block_bytes_ + block_bytes_ / 16);
  }
  std::vector<std::string> finish() {
    // The last, partly filled block is kept; an empty one is not added.
    if (!current_.empty()) blocks_.push_back(std::move(current_));
    return std::move(blocks_);
  }

 private:
  std::vector<std::string> blocks_;
  const std::size_t block_bytes_;
  std::string current_;
  nlohmann::detail::serializer<Json> serializer_;
  Json scratch_ = std::string();
};

ReadDirReplyText::ReadDirReplyText(std::size_t block_bytes) : writer_(std::make_unique<Writer>(block_bytes)) {}

ReadDirReplyText::~ReadDirReplyText() = default;

void ReadDirReplyText::entry(bool is_dir, std::string_view name, std::string_view path, std::uint64_t size) {
  // Members in sorted order, as in directory_entry_message.
  writer_->raw(first_entry_ ? R"({"files":[{"is_dir":)" : R"(,{"is_dir":)").boolean(is_dir);
  writer_->raw(R"(,"name":)").string(name).raw(R"(,"path":)").string(path);
  writer_->raw(R"(,"size":)").number(size).raw("}");
  writer_->end_full_block();
  first_entry_ = false;
}

// Both endings are rvalue-qualified, so a caller must move the reply to finish it.
std::vector<std::string> ReadDirReplyText::success(const std::vector<std::string>& shared_folders,
                                                   bool share_entire_pc) && {
  // When no entry was written, the array is opened here, so the reply has "files":[].
  writer_->raw(first_entry_ ? R"({"files":[)" : "");
  writer_->raw(R"(],"share_entire_pc":)").boolean(share_entire_pc).raw(R"(,"shared_folders":[)");
  bool first = true;
  for (const std::string& folder : shared_folders) {
    writer_->raw(first ? "" : ",").string(folder);
    first = false;
  }
  writer_->raw(R"(],"status":"SUCCESS"})");
  return writer_->finish();
}

std::vector<std::string> ReadDirReplyText::failure(std::string_view message) && {
  writer_->raw(R"({"message":)").string(message).raw(R"(,"status":"ERROR"})");
  return writer_->finish();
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

std::expected<void, std::string> build_file_chunk_envelope(const BoxKey& key, std::uint64_t chunk_index,
                                                           std::string_view transfer_id_json, std::span<char> chunk,
                                                           std::string& inner, std::string& out) {
  Nonce data_nonce{};
  // The chunk's own bytes are sealed in place first; this nonce becomes the inner "nonce", and the
  // sealed bytes' base64 becomes "data".
  if (auto sealed = seal_in_place(key, chunk, data_nonce); !sealed) return sealed;
  // The FILE_CHUNK text, keys in sorted order, behind room for the outer tag; base64 needs no
  // escaping, so it is written as it is.
  inner.assign(kSealTagBytes, '\0');
  // Doubled braces in the format string print single braces, so chunk 3 starts the text as
  // {"chunkIndex":3,"data":".
  fmt::format_to(std::back_inserter(inner), R"({{"chunkIndex":{},"data":")", chunk_index);
  base64_encode_append({chunk.data(), chunk.size()}, inner);
  inner.append(R"(","nonce":")");
  base64_encode_append({reinterpret_cast<const char*>(data_nonce.data()), data_nonce.size()}, inner);
  // transfer_id_json already carries its quotes and escapes, so it goes in without new quotes.
  inner.append(R"(","transferId":)").append(transfer_id_json).append(R"(,"type":"FILE_CHUNK"})");

  Nonce envelope_nonce{};
  // The whole inner text, behind its tag room, is then sealed under the same key with a second
  // nonce and becomes the envelope, with no "publicKey".
  if (auto sealed = seal_in_place(key, inner, envelope_nonce); !sealed) return sealed;
  write_envelope_text(inner, envelope_nonce, std::nullopt, out);
  return {};
}

// Written once per transfer, so build_file_chunk_envelope can insert it into each chunk without
// escaping it again.
std::string transfer_id_json(std::string_view transfer_id) { return to_compact_text(Json(transfer_id)); }

std::string sync_delta_text(std::string_view action, std::string_view relative_path, std::uint64_t timestamp) {
  return to_compact_text(
      Json{{"action", action}, {"relative_path", relative_path}, {"timestamp", timestamp}, {"type", "SYNC_DELTA"}});
}

std::string sync_file_start_text(std::string_view file_name, std::uint64_t total_chunks, std::uint64_t total_size,
                                 std::string_view transfer_id, std::string_view relative_path) {
  Json start = file_start_message(file_name, total_chunks, total_size, transfer_id);
  start["relativePath"] = relative_path;
  return to_compact_text(start);
}

std::string sync_chunk_header_text(std::uint64_t chunk_index, std::string_view file_name, std::uint64_t file_size,
                                   std::uint64_t total_chunks, std::string_view transfer_id,
                                   std::string_view relative_path) {
  Json header = download_chunk_header(chunk_index, file_name, file_size, total_chunks, transfer_id);
  // A sync chunk always names "Downloads" as its destination folder.
  header["destinationFolder"] = "Downloads";
  header["relativePath"] = relative_path;
  return to_compact_text(header);
}

}  // namespace calvenmoor
