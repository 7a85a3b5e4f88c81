/*
 * Tests how a decrypted command is read and answered with no connection involved.
 * parse_command_plaintext checks UTF-8 and JSON, and read_file_command picks out the action and
 * its fields. resolve_command_path and read_dir_target decide which folder a READ_DIR lists, and
 * read_dir_reply or its streamed text form builds the answer. The stream helpers are checked for
 * what a download announces: the chunk count, the first chunk of a resume, transfer ids, file
 * names and the key order of messages.
 */
#include "files/command_protocol.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/temp_dir.hpp"

namespace calvenmoor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Runs both parsing steps a command goes through and records a failure if either refuses. On a
// refusal it returns a default FileCommand, so the caller's field checks still run and fail
// visibly.
FileCommand read(std::string_view text) {
  auto parsed = parse_command_plaintext(text);
  EXPECT_TRUE(parsed) << text;
  auto command = read_file_command(*parsed);
  EXPECT_TRUE(command) << text;
  return command.value_or(FileCommand{});
}

TEST(CommandFields, DefaultsForMissingAndMistypedValues) {
  struct Case {
    std::string text;
    std::string path;
    std::optional<std::string> file_id;
    std::uint64_t resume_offset;
  };
  // A missing, null or mistyped field falls back to an empty path, no file id or an offset of 0
  // rather than failing the command. Only a non-negative integer that fits in 64 bits counts as an
  // offset, so -5, 3.0, "100" and 2^64 all read as 0.
  const std::vector<Case> cases = {
      {R"({"action":"READ_DIR"})", "", std::nullopt, 0},
      {R"({"action":"READ_DIR","path":5})", "", std::nullopt, 0},
      {R"({"action":"READ_DIR","path":null})", "", std::nullopt, 0},
      {R"({ "path" : "sub/dir" , "action" : "READ_DIR" })", "sub/dir", std::nullopt, 0},
      {R"({"action":"RESUME_STREAM","path":"a","file_id":"f1","resume_offset":1048576})", "a", "f1", 1048576},
      {R"({"action":"RESUME_STREAM","resume_offset":-5})", "", std::nullopt, 0},
      {R"({"action":"RESUME_STREAM","resume_offset":3.0})", "", std::nullopt, 0},
      {R"({"action":"RESUME_STREAM","resume_offset":"100"})", "", std::nullopt, 0},
      {R"({"action":"RESUME_STREAM","resume_offset":18446744073709551615})", "", std::nullopt, 18446744073709551615u},
      {R"({"action":"RESUME_STREAM","resume_offset":18446744073709551616})", "", std::nullopt, 0},
      {R"({"action":"RESUME_STREAM","file_id":7})", "", std::nullopt, 0},
      {R"({"action":"READ_DIR","path":"a","path":"b"})", "b", std::nullopt, 0},  // the last value counts
  };
  for (const auto& c : cases) {
    auto command = read(c.text);
    EXPECT_EQ(command.path, c.path) << c.text;
    EXPECT_EQ(command.file_id, c.file_id) << c.text;
    EXPECT_EQ(command.resume_offset, c.resume_offset) << c.text;
  }
}

TEST(CommandFields, ActionIsComparedExactly) {
  EXPECT_EQ(read(R"({"action":"DOWNLOAD_FILE"})").action, CommandAction::DownloadFile);
  EXPECT_EQ(read(R"({"action":"RESUME_STREAM"})").action, CommandAction::ResumeStream);
  // These are all valid JSON yet not commands: a lower-case name, an unknown action, a non-string
  // action, no action at all, and a top level that is not an object.
  for (const char* text : {R"({"action":"read_dir"})", R"({"action":"PING"})", R"({"action":1})", R"({"path":"x"})",
                           R"(["READ_DIR"])", R"("READ_DIR")"}) {
    auto parsed = parse_command_plaintext(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_FALSE(read_file_command(*parsed)) << text;
  }
}

TEST(CommandFields, PlaintextErrors) {
  // The UTF-8 check names the byte index where the bad sequence starts. Only text that passes it
  // is parsed as JSON, and trailing content after one value is refused just like a truncated
  // value.
  EXPECT_EQ(parse_command_plaintext("{\"a\":\"\xff\"}").error(), "Invalid UTF8: invalid utf-8 sequence of 1 bytes from index 6");
  EXPECT_EQ(parse_command_plaintext("{\"a\xE2\x82").error(), "Invalid UTF8: incomplete utf-8 byte sequence from index 3");
  EXPECT_TRUE(parse_command_plaintext("{\"action\":").error().starts_with("Invalid JSON: "));
  EXPECT_TRUE(parse_command_plaintext("{} {}").error().starts_with("Invalid JSON: "));
}

// A command's path is joined to the first shared root only. An empty path gives that root itself,
// and with no roots the base is the current folder ".".
TEST(CommandPath, ResolvedAgainstTheFirstRoot) {
  const std::vector<fs::path> roots = {"/srv/one", "/srv/two"};
  EXPECT_EQ(resolve_command_path(roots, ""), fs::path("/srv/one"));
  EXPECT_EQ(resolve_command_path(roots, "sub/dir"), fs::path("/srv/one/sub/dir"));
  EXPECT_EQ(resolve_command_path(roots, "/etc"), fs::path("/etc"));  // an absolute path replaces the base
  EXPECT_EQ(resolve_command_path({}, ""), fs::path("."));
  EXPECT_EQ(resolve_command_path({}, "x"), fs::path("./x"));
}

TEST(ReadDir, TargetAndReplies) {
  TempDir tmp;
  tmp.write_file("root/sub/a.txt", "abc");
  tmp.write_file("outside/b.txt", "b");
  const std::vector<fs::path> roots = {tmp / "root"};
  const std::string root = (tmp / "root").string();

  // Reduces a target to its path, so each case compares one optional string.
  auto target_path = [](const std::vector<fs::path>& roots, bool entire_pc,
                        std::string_view path) -> std::optional<std::string> {
    auto target = read_dir_target(AccessScope{roots, entire_pc}, path);
    if (!target) return std::nullopt;
    return target->path;
  };
  EXPECT_EQ(target_path(roots, false, ""), root);
  EXPECT_EQ(target_path(roots, false, "sub"), root + "/sub");
  // Refused: the first root is listed instead.
  EXPECT_EQ(target_path(roots, false, (tmp / "outside").string()), root);
  EXPECT_EQ(target_path(roots, false, "../outside"), root);
  // Nothing shared: refused, unless share-entire-PC lets "." through.
  EXPECT_EQ(target_path({}, false, ""), std::nullopt);
  EXPECT_EQ(target_path({}, true, ""), std::optional<std::string>("."));

  const std::vector<std::string> texts = {root};
  // The reply lists one entry per child with is_dir, name, full path and size, and echoes the
  // shared folders and the share-entire-PC flag, with keys in alphabetical order.
  EXPECT_EQ(to_compact_text(read_dir_reply(read_dir_target(AccessScope{roots, false}, "sub"), texts, false)),
            R"({"files":[{"is_dir":false,"name":"a.txt","path":")" + root +
                R"(/sub/a.txt","size":3}],"share_entire_pc":false,"shared_folders":[")" + root +
                R"("],"status":"SUCCESS"})");
  // A first root that has gone.
  EXPECT_EQ(to_compact_text(read_dir_reply(read_dir_target(AccessScope{{root + "/none"}, true}, ""), texts, true)),
            R"({"message":"Path does not exist: )" + root + R"(/none","status":"ERROR"})");
  // A target naming a file is still returned by read_dir_target; the reply is what turns it into
  // an error naming the path.
  EXPECT_EQ(to_compact_text(read_dir_reply(read_dir_target(AccessScope{roots, false}, "sub/a.txt"), texts, false)),
            R"({"message":"Path is not a directory: )" + root + R"(/sub/a.txt","status":"ERROR"})");
  // With no target the reply is the access-denied error alone, without the folder list or the
  // flag.
  EXPECT_EQ(to_compact_text(read_dir_reply(std::nullopt, {}, false)),
            R"({"message":"Access denied: no folder is shared","status":"ERROR"})");
}

// The reply text written straight from the listing, its blocks joined, is the JSON tree's
// text byte for byte: names that need escapes, invalid UTF-8 (U+FFFD), links, folders,
// sizes, errors.
TEST(ReadDir, ReplyTextIsTheTreesText) {
  TempDir tmp;
  const std::string root = (tmp / "root").string();
  tmp.write_file("root/plain.txt", "abc");
  tmp.write_file("root/quote\"back\\slash", "");
  tmp.write_file("root/ctl\x01\x1f\x7f tab\tline\nret\r\b\f", "12345");
  tmp.write_file("root/bad-\xff\xfe-\xe2\x82-\xc0\xaf-\xed\xa0\x80.bin", "x");
  tmp.write_file("root/emoji-\xf0\x9f\x93\x81-\xe2\x80\xae-\u2028.txt", "");
  tmp.write_file("root/big", std::string(70'000, 'b'));
  tmp.make_dir("root/folder\x02");
  fs::create_symlink(tmp / "root" / "folder\x02", tmp / "root" / "link-to-folder");
  fs::create_symlink(tmp / "missing", tmp / "root" / "dangling");
  tmp.make_dir("root/empty");

  struct Case {
    std::optional<std::string> target;
    std::vector<std::string> shared_folders;
    bool share_entire_pc;
  };
  // Shared folder names are echoed in the reply, so they carry characters that need escapes too.
  // The error cases match those of the test above.
  const std::vector<Case> cases = {
      {root, {root}, false},
      {root, {root, root + "/bad-\xff\"-\\", "/x\x05y"}, true},
      {root + "/empty", {}, false},
      {root + "/none", {root}, true},           // not there
      {root + "/plain.txt", {root}, false},     // not a folder
      {root + "/\xff\"none", {root}, false},  // an error naming a path that needs escapes
      {std::nullopt, {}, false},                // nothing shared
  };
  // Each reply reads a folder opened for it, as a READ_DIR does once it has been decided on.
  const auto opened = [](const std::optional<std::string>& path) -> std::optional<ReadDirTarget> {
    if (!path) return std::nullopt;
    // The path is opened directly, with no AccessScope, because each case names its target itself.
    // A fresh descriptor is opened for each of the two replies, since each one reads a folder.
    return ReadDirTarget{*path, open_unchecked(*path, OpenedType::folder)};
  };
  // Blocks of the program's size, and blocks so small that they end after every entry.
  for (const std::size_t block_bytes : {kReplyTextBlockBytes, std::size_t{1}, std::size_t{100}}) {
    for (const auto& c : cases) {
      // The blocks are joined before comparing, so only the whole text must match, however it was
      // cut.
      const auto blocks = read_dir_reply_text(opened(c.target), c.shared_folders, c.share_entire_pc, block_bytes);
      std::string text;
      for (const auto& block : blocks) text += block;
      EXPECT_EQ(text, to_compact_text(read_dir_reply(opened(c.target), c.shared_folders, c.share_entire_pc)))
          << c.target.value_or("(none)") << ", blocks of " << block_bytes;
      // Every block but the last holds at least block_bytes; only the final block may be shorter.
      for (std::size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_GE(blocks[i].size(), block_bytes);
    }
  }
}

TEST(StreamRules, ChunkCountAndFirstIndex) {
  struct Case {
    std::uint64_t size;
    bool resume;
    std::uint64_t offset;
    std::uint64_t total_chunks;
    std::uint64_t first_index;
  };
  // Chunks are 524,288 bytes: total_chunks rounds up and never gives less than 1, so an empty file
  // still has chunk 0. UINT64_MAX rounds up to 2^45 = 35,184,372,088,832 without overflowing.
  // first_chunk_index is the offset divided by the chunk size, and only when resuming: 1,048,576
  // gives 2 and 600,000 gives 1.
  const std::vector<Case> cases = {
      {0, false, 0, 1, 0},
      {524'288, false, 0, 1, 0},
      {524'289, false, 0, 2, 0},
      {1'048'576, false, 0, 2, 0},
      {1'500'000, true, 1'048'576, 3, 2},
      {1'500'000, false, 1'048'576, 3, 0},  // DOWNLOAD_FILE ignores the offset
      {1'200'000, true, 600'000, 3, 1},
      {100, true, 100, 1, 0},
      {1'200'000, true, 0, 3, 0},
      {UINT64_MAX, false, 0, 35'184'372'088'832, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(total_chunks(c.size), c.total_chunks) << c.size;
    EXPECT_EQ(first_chunk_index(c.resume, c.offset), c.first_index) << c.size << " " << c.offset;
  }
}

TEST(StreamRules, TransferIdsAndNames) {
  std::set<std::string> seen;
  // Fifty ids of 16 characters, made only of ASCII letters and digits, must all differ.
  for (int i = 0; i < 50; ++i) {
    auto id = random_transfer_id(16);
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 16u);
    EXPECT_EQ(id->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
  // A resume keeps the id the phone sent, or fallback_id if it sent none; a new download draws a
  // fresh 16-character id and ignores the one given.
  EXPECT_EQ(stream_transfer_id(true, std::nullopt), "fallback_id");
  EXPECT_EQ(stream_transfer_id(true, "abc"), "abc");
  EXPECT_EQ(stream_transfer_id(false, "abc")->size(), 16u);

  // The name is the last path component once a trailing slash is dropped. A root or ".." gives
  // "file", and bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(stream_file_name("/data/report.pdf"), "report.pdf");
  EXPECT_EQ(stream_file_name("/data/dir/"), "dir");
  EXPECT_EQ(stream_file_name("/"), "file");
  EXPECT_EQ(stream_file_name("/data/.."), "file");
  EXPECT_EQ(stream_file_name("/data/bad\xff"), "bad\xEF\xBF\xBD");
}

TEST(StreamRules, MessagesKeepTheirKeysInAlphabeticalOrder) {
  // Keys come out sorted and quotes are escaped. The second header shows that a non-ASCII name is
  // written as it is, not escaped.
  EXPECT_EQ(to_compact_text(file_start_message("a \"b\".txt", 3, 1'500'000, "id1")),
            R"({"fileName":"a \"b\".txt","totalChunks":3,"totalSize":1500000,"transferId":"id1","type":"FILE_START"})");
  EXPECT_EQ(to_compact_text(download_chunk_header(2, "ü.bin", 1'500'000, 3, "fallback_id")),
            R"({"chunkIndex":2,"fileName":"ü.bin","fileSize":1500000,"totalChunks":3,"transferId":"fallback_id"})");
  // plan_stream combines these rules: a resume with no id gets fallback_id, and an offset of
  // 1,048,576 into 1,500,000 bytes starts at chunk 2 of 3, keeping the offset as start_offset.
  auto plan = plan_stream("/x/f.bin", 1'500'000, true, std::nullopt, 1'048'576);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->file_name, "f.bin");
  EXPECT_EQ(plan->total_chunks, 3u);
  EXPECT_EQ(plan->transfer_id, "fallback_id");
  EXPECT_EQ(plan->first_index, 2u);
  EXPECT_EQ(plan->start_offset, 1'048'576u);
}

}  // namespace
}  // namespace calvenmoor
