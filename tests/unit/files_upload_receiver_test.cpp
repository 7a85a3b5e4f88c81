#include "files/upload_receiver.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "files/chunk_frame.hpp"
#include "identity/crypto_state.hpp"
#include "unit/temp_dir.hpp"

namespace calvenmoor {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using Result = std::expected<void, std::string>;

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    result = std::move(value);
  });
  io.run();
  return std::move(*result);
}

Json header(std::string id, std::string name, std::uint64_t size, std::uint64_t index, std::uint64_t total,
            std::optional<std::string> destination) {
  Json out{{"transferId", id}, {"fileName", name}, {"fileSize", size}, {"chunkIndex", index}, {"totalChunks", total}};
  if (destination) out["destinationFolder"] = *destination;
  return out;
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

class UploadReceiver : public ::testing::Test {
 protected:
  Result send(const Json& head, std::string_view payload, bool share_entire_pc = false) {
    return send_raw(build_chunk_frame(head.dump(), payload), share_entire_pc);
  }
  Result send_raw(const std::string& message, bool share_entire_pc = false) {
    return run(handle_upload_chunk(message, *registry, roots, share_entire_pc));
  }
  std::vector<ActiveTransferInfo> listed() { return run(active_transfer_list(*registry)); }
  std::string dest() const { return (tmp / "root").string(); }

  TempDir tmp;
  std::shared_ptr<TransferRegistry> registry = new_transfer_registry();
  std::vector<std::string> roots = {(tmp / "missing-root").string(), tmp.make_dir("root").string()};
};

TEST_F(UploadReceiver, MalformedFramesAndRefusalsWriteNothing) {
  tmp.write_file("root/plain-file", "x");
  tmp.make_dir("root/existing-dir");
  struct Case {
    std::string message;
    std::string error;
    bool printed;
  };
  using namespace std::string_literals;
  auto frame = [](const Json& head) { return build_chunk_frame(head.dump(), "data"); };
  const std::string root = dest();
  const std::vector<Case> cases = {
      {"\0\0"s, "Chunk too small", false},
      {"\0\0\0\x09{}"s, "Invalid chunk size", false},
      {"\0\0\0\x01\xff"s, "Invalid utf8 in metadata: invalid utf-8 sequence of 1 bytes from index 0", false},
      {"\0\0\0\0"s, "Failed to parse metadata: not a single JSON value, expected struct ChunkMetadata", false},
      {frame(header("t", "a", 4, 3, 5, root)), "Transfer ID not found in registry", false},
      {frame(header("t", "a", 4, 0, 1, std::nullopt)), "Unauthorized destination folder", false},
      {frame(header("t", "a", 4, 0, 1, "root")), "Unauthorized destination folder", false},
      {frame(header("t", "../a", 4, 0, 1, root)), "Unauthorized destination folder", false},
      {frame(header("t", "a", 4, 0, 1, (tmp / "elsewhere").string())), "Unauthorized destination folder", false},
      {frame(header("t", "a", 4, 0, 1, root + "/plain-file/sub")),
       "Failed to create directory " + root + "/plain-file/sub: Not a directory", true},
      {frame(header("t", "existing-dir", 4, 0, 1, root)),
       "Failed to create file " + root + "/existing-dir: Is a directory", true},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto result = send_raw(c.message);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(printed, c.printed ? c.error + "\n" : "") << c.error;
  }
  EXPECT_EQ(entries_of(tmp / "root"), (std::vector<std::string>{"existing-dir", "plain-file"}));
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
  EXPECT_TRUE(listed().empty());
}

TEST_F(UploadReceiver, SingleChunkUploadCompletesInOneCall) {
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(send(header("t", "a.txt", 5, 0, 1, dest()), "hello"), Result{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "✅ Transfer complete: a.txt\n");
  EXPECT_EQ(read_file(tmp / "root/a.txt"), "hello");
  EXPECT_EQ(entries_of(tmp / "root"), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(listed().empty());
}

TEST_F(UploadReceiver, PayloadsGoInArrivalOrderAndTheLastIndexCompletes) {
  // Four chunks arriving 0, 2, 1, 3: the file holds them in that order.
  for (auto [index, payload] : std::vector<std::pair<int, std::string>>{{0, "A"}, {2, "C"}, {1, "B"}, {3, "D"}}) {
    ASSERT_EQ(send(header("t", "order.txt", 4, index, 4, dest()), payload), Result{}) << index;
  }
  EXPECT_EQ(read_file(tmp / "root/order.txt"), "ACBD");
  // With three chunks, index 2 is the last one whenever it comes: chunk 1 then finds nothing.
  ASSERT_EQ(send(header("u", "short.txt", 3, 0, 3, dest()), "A"), Result{});
  ASSERT_EQ(send(header("u", "short.txt", 3, 2, 3, dest()), "C"), Result{});
  EXPECT_EQ(send(header("u", "short.txt", 3, 1, 3, dest()), "B").error(), "Transfer ID not found in registry");
  EXPECT_EQ(read_file(tmp / "root/short.txt"), "AC");
  // A frame with no payload writes nothing.
  ASSERT_EQ(send(header("v", "empty.txt", 0, 0, 2, dest()), ""), Result{});
  ASSERT_EQ(send(header("v", "empty.txt", 0, 1, 2, dest()), ""), Result{});
  EXPECT_EQ(read_file(tmp / "root/empty.txt"), "");
}

TEST_F(UploadReceiver, TargetIsReplacedOnlyOnceTheLastChunkArrives) {
  tmp.write_file("root/doc.txt", "old content");
  ASSERT_EQ(send(header("t", "doc.txt", 6, 0, 2, dest()), "new "), Result{});
  EXPECT_EQ(read_file(tmp / "root/doc.txt"), "old content");  // an interrupted upload leaves it intact
  EXPECT_EQ(read_file(tmp / "root/doc.txt.part"), "new ");
  ASSERT_EQ(send(header("t", "doc.txt", 6, 1, 2, dest()), "one!"), Result{});
  EXPECT_EQ(read_file(tmp / "root/doc.txt"), "new one!");
  EXPECT_EQ(entries_of(tmp / "root"), std::vector<std::string>{"doc.txt"});
}

TEST_F(UploadReceiver, SecondChunkZeroStartsTheUploadOver) {
  ASSERT_EQ(send(header("t", "r.txt", 10, 0, 3, dest()), "first"), Result{});
  ASSERT_EQ(send(header("t", "r.txt", 10, 1, 3, dest()), "-more"), Result{});
  ASSERT_EQ(send(header("t", "r.txt", 20, 0, 2, (tmp / "root/new").string()), "again"), Result{});
  auto during = listed();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(to_compact_text(during[0].to_json()), R"({"transfer_id":"t","file_name":"r.txt","progress":0.25})");
  // The replaced upload's partial file is gone with it.
  EXPECT_EQ(entries_of(tmp / "root"), std::vector<std::string>{"new"});
  ASSERT_EQ(send(header("t", "r.txt", 20, 1, 2, dest()), "!"), Result{});
  EXPECT_EQ(read_file(tmp / "root/new/r.txt"), "again!");
  EXPECT_TRUE(listed().empty());
}

TEST_F(UploadReceiver, DestinationRule) {
  tmp.make_dir("root/sub");
  tmp.make_dir("root2");
  tmp.make_dir("outside");
  fs::create_directory_symlink(tmp / "outside", tmp / "root/out");
  fs::create_directory_symlink(tmp / "root/sub", tmp / "root/in");
  const std::string root = dest();
  struct Case {
    std::string destination;
    std::string file_name;
    bool share_entire_pc;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {root, "a.txt", false, true},
      {root + "/new/deeper", "a.txt", false, true},  // missing folders are fine inside a root
      {root + "//sub/", "a.txt", false, true},
      {root + "/in/x", "a.txt", false, true},
      {root + "2", "a.txt", false, false},
      {root + "/out", "a.txt", false, false},        // a link inside the root pointing outside
      {root + "/out/new", "a.txt", false, false},
      {root + "/../outside", "a.txt", false, false},
      {root + "/./sub", "a.txt", false, false},
      {root + "/sub/..", "a.txt", false, false},
      {"root", "a.txt", false, false},
      {"", "a.txt", false, false},
      {"", "a.txt", true, false},
      {"relative/dir", "a.txt", true, false},
      {(tmp / "outside").string(), "a.txt", true, true},
      {root + "/..", "a.txt", true, false},
      {root, "", false, false},
      {root, ".", false, false},
      {root, "..", false, false},
      {root, "a/b", false, false},
      {root, "..\\x.txt", false, false},
      {root, "C:\\x.txt", false, false},
      {root, "a:b", false, false},
      {root, std::string("a\0b", 3), false, false},
      {root + std::string("\0/x", 3), "a.txt", false, false},
      {root, "..a", false, true},
      {root, " spaced name ", false, true},
  };
  const auto paths = to_shared_folder_paths(roots);
  for (const auto& c : cases) {
    EXPECT_EQ(destination_is_allowed(c.destination, c.file_name, paths, c.share_entire_pc), c.allowed)
        << c.destination << " / " << c.file_name << " / " << c.share_entire_pc;
  }
  // Through the receiver: missing folders are created together with the file.
  ASSERT_EQ(send(header("t", "a.txt", 1, 0, 1, root + "/new/deeper"), "x"), Result{});
  EXPECT_EQ(read_file(tmp / "root/new/deeper/a.txt"), "x");
  EXPECT_TRUE(entries_of(tmp / "outside").empty());
}

TEST_F(UploadReceiver, NeverWritesThroughASymbolicLink) {
  const auto victim = tmp.write_file("outside/victim.txt", "precious");
  fs::create_symlink(victim, tmp / "root/link.txt");
  fs::create_symlink(victim, tmp / "root/other.txt.part");

  ::testing::internal::CaptureStderr();
  auto refused = send(header("t", "link.txt", 4, 0, 1, dest()), "evil");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.error(), "Failed to create file " + dest() + "/link.txt: Too many levels of symbolic links");
  // A link planted where the partial file goes is removed, not followed.
  ASSERT_EQ(send(header("u", "other.txt", 4, 0, 2, dest()), "safe"), Result{});
  EXPECT_FALSE(fs::is_symlink(tmp / "root/other.txt.part"));
  // A link planted at the target while the upload runs is replaced, not followed.
  fs::create_symlink(victim, tmp / "root/other.txt");
  ASSERT_EQ(send(header("u", "other.txt", 4, 1, 2, dest()), "!"), Result{});
  EXPECT_FALSE(fs::is_symlink(tmp / "root/other.txt"));
  EXPECT_EQ(read_file(tmp / "root/other.txt"), "safe!");
  EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(UploadReceiver, TwoUploadsAtOnce) {
  boost::asio::io_context io;
  std::vector<Result> results;
  auto upload = [&](std::string id, std::string name, char fill) -> boost::asio::awaitable<void> {
    for (int index = 0; index < 8; ++index) {
      const std::string message = build_chunk_frame(header(id, name, 8 * 1000, index, 8, dest()).dump(),
                                                    std::string(1000, static_cast<char>(fill + index)));
      results.push_back(co_await handle_upload_chunk(message, *registry, roots, false));
    }
  };
  boost::asio::co_spawn(io, upload("one", "one.bin", 'a'), boost::asio::detached);
  boost::asio::co_spawn(io, upload("two", "two.bin", 'A'), boost::asio::detached);
  io.run();
  ASSERT_EQ(results.size(), 16u);
  for (const auto& result : results) EXPECT_EQ(result, Result{});
  std::string one, two;
  for (int index = 0; index < 8; ++index) {
    one += std::string(1000, static_cast<char>('a' + index));
    two += std::string(1000, static_cast<char>('A' + index));
  }
  EXPECT_EQ(read_file(tmp / "root/one.bin"), one);
  EXPECT_EQ(read_file(tmp / "root/two.bin"), two);
  EXPECT_TRUE(listed().empty());
}

TEST_F(UploadReceiver, TwoUploadsToOneNameNeverCommitAMixture) {
  ASSERT_EQ(send(header("one", "same.txt", 6, 0, 2, dest()), "111"), Result{});
  ASSERT_EQ(send(header("two", "same.txt", 6, 0, 2, dest()), "222"), Result{});
  ::testing::internal::CaptureStderr();
  auto first = send(header("one", "same.txt", 6, 1, 2, dest()), "111");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.error(), "Error syncing file same.txt: the partial file was replaced by another upload");
  ASSERT_EQ(send(header("two", "same.txt", 6, 1, 2, dest()), "222"), Result{});
  EXPECT_EQ(read_file(tmp / "root/same.txt"), "222222");
  auto left = listed();
  ASSERT_EQ(left.size(), 1u);  // the failed upload stays listed, as failed uploads do
  EXPECT_EQ(left[0].transfer_id, "one");
}

TEST_F(UploadReceiver, RegistryViewShowsSinglePrecisionProgress) {
  ASSERT_EQ(send(header("a", "quarter.bin", 10'000, 0, 4, dest()), std::string(2'500, 'x')), Result{});
  ASSERT_EQ(send(header("b", "empty.bin", 0, 0, 4, dest()), "xyz"), Result{});
  ASSERT_EQ(send(header("c", "tenth.bin", 10, 0, 4, dest()), "x"), Result{});
  ASSERT_EQ(send(header("d", "over.bin", 2, 0, 4, dest()), "xyz"), Result{});
  std::vector<std::string> texts;
  for (const auto& info : listed()) texts.push_back(to_compact_text(info.to_json()));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"transfer_id":"a","file_name":"quarter.bin","progress":0.25})",
                       R"({"transfer_id":"b","file_name":"empty.bin","progress":0.0})",
                       R"({"transfer_id":"c","file_name":"tenth.bin","progress":0.1})",
                       R"({"transfer_id":"d","file_name":"over.bin","progress":1.5})",
                   }));
}

TEST_F(UploadReceiver, FailedWriteOrSyncKeepsTheUploadListed) {
  // A file-size limit makes the second write fail.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(send(header("w", "big.bin", 8'000, 0, 4, dest()), std::string(2'000, 'x')), Result{});
  struct rlimit small = saved;
  small.rlim_cur = 3'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ::testing::internal::CaptureStderr();
  auto failed = send(header("w", "big.bin", 8'000, 1, 4, dest()), std::string(2'000, 'y'));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(failed.error(), "Error writing payload for big.bin: File too large");
  EXPECT_EQ(printed, failed.error() + "\n");
  auto after_write = listed();
  ASSERT_EQ(after_write.size(), 1u);
  EXPECT_EQ(after_write[0].progress, 0.25f);

  // The target turning into a folder makes the final step fail; the upload stays listed.
  ASSERT_EQ(send(header("s", "s.txt", 2, 0, 2, dest()), "a"), Result{});
  tmp.write_file("root/s.txt/inside", "x");
  ::testing::internal::CaptureStderr();
  auto unsynced = send(header("s", "s.txt", 2, 1, 2, dest()), "b");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unsynced.error(), "Error syncing file s.txt: Is a directory");
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(read_file(tmp / "root/s.txt/inside"), "x");
}

}  // namespace
}  // namespace calvenmoor
