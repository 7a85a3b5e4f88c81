/*
 * Tests drive `handle_upload_chunk` one frame at a time and check what it leaves behind: files
 * under a temporary root, the registry's listing, captured stdout and stderr, and the count of
 * open descriptors. The fixture builds each frame from a JSON header plus a payload, runs the
 * coroutine to completion on a fresh io_context, and returns its `expected<void, string>`. Fixture
 * sends share one registry, one owner and one device, so the sends in a test act as one
 * connection. Chunk 0 of an id starts an upload, and later chunks with the same id and owner
 * append to it. The chunk whose index is total−1 completes it, whenever it arrives. Some tests
 * swap in a fake monotonic clock, lower resource limits or mount a small tmpfs, and put them back
 * afterwards.
 */
#include "files/upload_receiver.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cstring>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "files/chunk_frame.hpp"
#include "files/transfer_bounds.hpp"
#include "identity/crypto_state.hpp"
#include "support/eventually.hpp"
#include "support/open_descriptors.hpp"
#include "support/private_mount.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_rules.hpp"
#include "util/blocking_task.hpp"
#include "util/clock.hpp"
#include "util/spawn.hpp"

namespace calvenmoor {
namespace {

namespace fs = std::filesystem;
using testing::open_descriptor_count;
using testing::read_file;
using testing::TempDir;
using Result = std::expected<void, std::string>;
using namespace std::chrono_literals;

// For awaitables that yield a value. An `awaitable<void>` picks the non-template overload below,
// because at an equal match a non-template function beats a template.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  return testing::run_task(std::move(task));
}

// Spawns the task on a private io_context and runs it until it ends. The completion handler
// rethrows any exception the task threw, so the exception leaves `io.run()` and fails the test
// instead of being dropped.
void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
}

// Builds chunk metadata. When `destination` is nullopt the `destinationFolder` key is left out
// entirely, which lets a test send a frame that names no destination at all.
Json header(std::string id, std::string name, std::uint64_t size, std::uint64_t index, std::uint64_t total,
            std::optional<std::string> destination) {
  Json out{{"transferId", id}, {"fileName", name}, {"fileSize", size}, {"chunkIndex", index}, {"totalChunks", total}};
  if (destination) out["destinationFolder"] = *destination;
  return out;
}

// Sorted, so comparisons with expected vectors do not depend on the order in which the directory
// is iterated.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// The uploads' temporary files in `dir`: every name of the form the receiver gives them.
std::vector<std::string> temporary_files(const fs::path& dir) {
  std::vector<std::string> names = entries_of(dir);
  // Keeps names with the receiver's temporary prefix; the full shape of these names is checked by
  // the regex in TemporaryFilesAreHiddenRandomAndIgnoredBySync.
  std::erase_if(names, [](const std::string& name) { return !name.starts_with(".calvenmoor-"); });
  return names;
}

// The device every fixture send authenticates as; the per-device bound's error message names it.
constexpr std::string_view kDevice = "phone-1";

class UploadReceiver : public ::testing::Test {
 protected:
  // Puts an empty function into the clock hook after each test, the counterpart of
  // `use_fake_clock`, so no test's fake time reaches the next.
  void TearDown() override { set_monotonic_clock({}); }

  Result send(const Json& head, std::string_view payload, bool share_entire_pc = false) {
    return send_raw(build_chunk_frame(head.dump(), payload), share_entire_pc);
  }
  Result send_raw(const std::string& message, bool share_entire_pc = false) {
    // Always uses the fixture's `owner` and `kDevice`, so every `send` counts as the same
    // connection for ownership and bounds.
    return run(handle_upload_chunk(message, *registry, owner, kDevice, roots, share_entire_pc));
  }
  // A chunk that came on the connection or channel `from`, authenticated as `device`.
  Result send_from(UploadOwner from, const Json& head, std::string_view payload,
                   std::string_view device = kDevice) {
    const std::string message = build_chunk_frame(head.dump(), payload);
    // Same as `send_raw` but with the caller's owner and device, letting a test pose as another
    // connection or another device.
    return run(handle_upload_chunk(message, *registry, from, device, roots, false));
  }
  // The open descriptors once the blocking pool, which uploads use, is running.
  static std::size_t settled_descriptor_count() {
    // Runs one blocking task first so the pool's own descriptors already exist; otherwise the
    // first upload would add them and throw off every descriptor delta a test checks.
    run(run_blocking([] { return 0; }));
    return open_descriptor_count();
  }
  std::vector<ActiveTransferInfo> listed() { return run(active_transfer_list(*registry)); }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& info : listed()) ids.push_back(info.transfer_id);
    return ids;
  }
  // The real shared root, the second entry of `roots`.
  std::string dest() const { return (tmp / "root").string(); }
  // Makes `monotonic_now` answer `fake_now`, which the test moves on.
  void use_fake_clock() {
    // The lambda reads `fake_now` on every call, so a later `fake_now += ...` in the test moves
    // the receiver's clock.
    set_monotonic_clock([this] { return fake_now; });
  }

  TempDir tmp;
  std::shared_ptr<TransferRegistry> registry = new_transfer_registry();
  // The first root does not exist. Uploads into the second root still succeed, so a missing shared
  // folder in the list does not stop checks against the others.
  std::vector<std::string> roots = {(tmp / "missing-root").string(), tmp.make_dir("root").string()};
  UploadOwner owner = new_upload_owner();
  // Starts from the real steady clock; tests then move it forward only by explicit amounts.
  MonotonicTime fake_now = std::chrono::steady_clock::now();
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
  // Every case built with this lambda carries the same 4-byte payload "data"; only the header
  // varies.
  auto frame = [](const Json& head) { return build_chunk_frame(head.dump(), "data"); };
  const std::string root = dest();
  // In the raw cases the first four bytes give the metadata length. Two bytes are too few for that
  // prefix; a declared 9 with only 2 bytes after it is an invalid size; one byte of 0xff fails
  // UTF-8 decoding; and a length of 0 leaves no JSON to parse. Index 3 of 5 for an unknown id is
  // not found. Only the two file-system failures at the end are also printed to stderr.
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
  // Each case captures stderr on its own, so a print from one case cannot be counted against the
  // next.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto result = send_raw(c.message);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(printed, c.printed ? c.error + "\n" : "") << c.error;
  }
  // Only the two entries made above remain: no target, no temporary file and no `plain-file/sub`
  // folder was created by any case.
  EXPECT_EQ(entries_of(tmp / "root"), (std::vector<std::string>{"existing-dir", "plain-file"}));
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
  EXPECT_TRUE(listed().empty());
}

TEST_F(UploadReceiver, SingleChunkUploadCompletesInOneCall) {
  ::testing::internal::CaptureStdout();
  // Index 0 of a total of 1 both starts and completes the upload, so one call writes the target
  // and prints the completion line.
  ASSERT_EQ(send(header("t", "a.txt", 5, 0, 1, dest()), "hello"), Result{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "✅ Transfer complete: a.txt\n");
  EXPECT_EQ(read_file(tmp / "root/a.txt"), "hello");
  EXPECT_EQ(entries_of(tmp / "root"), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(listed().empty());
}

TEST_F(UploadReceiver, PayloadsGoInArrivalOrderAndTheLastIndexCompletes) {
  // Four chunks arriving 0, 2, 1, 3: the file holds them in that order.
  for (auto [index, payload] : std::vector<std::pair<int, std::string>>{{0, "A"}, {2, "C"}, {1, "B"}, {3, "D"}}) {
    // The payload is appended where the file currently ends; the index only decides which chunk is
    // last, so the arrival order 0, 2, 1, 3 gives "ACBD".
    ASSERT_EQ(send(header("t", "order.txt", 4, index, 4, dest()), payload), Result{}) << index;
  }
  EXPECT_EQ(read_file(tmp / "root/order.txt"), "ACBD");
  // With three chunks, index 2 is the last one whenever it comes: the upload ends there, short
  // of its size, and chunk 1 then finds nothing.
  ASSERT_EQ(send(header("u", "short.txt", 3, 0, 3, dest()), "A"), Result{});
  // Index 2 of 3 completes after only "A" and "C", i.e. 2 bytes against a declared 3. The mismatch
  // removes the upload, so the later chunk 1 finds no id and no target is written.
  EXPECT_EQ(send(header("u", "short.txt", 3, 2, 3, dest()), "C").error(),
            "Upload size mismatch for short.txt: declared 3 bytes, received 2");
  EXPECT_EQ(send(header("u", "short.txt", 3, 1, 3, dest()), "B").error(), "Transfer ID not found in registry");
  EXPECT_FALSE(fs::exists(tmp / "root/short.txt"));
  // A frame with no payload writes nothing.
  ASSERT_EQ(send(header("v", "empty.txt", 0, 0, 2, dest()), ""), Result{});
  ASSERT_EQ(send(header("v", "empty.txt", 0, 1, 2, dest()), ""), Result{});
  EXPECT_EQ(read_file(tmp / "root/empty.txt"), "");
}

TEST_F(UploadReceiver, TargetIsReplacedOnlyOnceTheLastChunkArrives) {
  tmp.write_file("root/doc.txt", "old content");
  ASSERT_EQ(send(header("t", "doc.txt", 8, 0, 2, dest()), "new "), Result{});
  // Until the last chunk, payloads go to a temporary file in the destination folder; the old
  // target is untouched.
  EXPECT_EQ(read_file(tmp / "root/doc.txt"), "old content");  // an interrupted upload leaves it intact
  const auto partial = temporary_files(tmp / "root");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(read_file(tmp / "root" / partial[0]), "new ");
  // The last chunk moves the temporary file over the target, so the root ends with only doc.txt
  // and no leftover temporary file.
  ASSERT_EQ(send(header("t", "doc.txt", 8, 1, 2, dest()), "one!"), Result{});
  EXPECT_EQ(read_file(tmp / "root/doc.txt"), "new one!");
  EXPECT_EQ(entries_of(tmp / "root"), std::vector<std::string>{"doc.txt"});
}

TEST_F(UploadReceiver, SecondChunkZeroStartsTheUploadOver) {
  // Two of three chunks of a 10-byte upload, 10 bytes sent so far.
  ASSERT_EQ(send(header("t", "r.txt", 10, 0, 3, dest()), "first"), Result{});
  ASSERT_EQ(send(header("t", "r.txt", 10, 1, 3, dest()), "-more"), Result{});
  const auto first_partial = temporary_files(tmp / "root");
  ASSERT_EQ(first_partial.size(), 1u);
  // A new chunk 0 under the same id and owner replaces the whole upload, including its declared
  // size (20), chunk count (2) and destination folder (root/new). Progress is 5/20 = 0.25.
  ASSERT_EQ(send(header("t", "r.txt", 20, 0, 2, (tmp / "root/new").string()), "again"), Result{});
  auto during = listed();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(to_compact_text(during[0].to_json()), R"({"transfer_id":"t","file_name":"r.txt","progress":0.25})");
  // The replaced upload's temporary file is gone with it.
  EXPECT_EQ(entries_of(tmp / "root"), std::vector<std::string>{"new"});
  // 5 + 15 = 20 bytes, matching the restarted declaration, so index 1 of 2 completes.
  ASSERT_EQ(send(header("t", "r.txt", 20, 1, 2, dest()), std::string(15, '!')), Result{});
  EXPECT_EQ(read_file(tmp / "root/new/r.txt"), "again" + std::string(15, '!'));
  EXPECT_TRUE(listed().empty());
  // Started over in the same folder, the upload gets a temporary file of another name.
  ASSERT_EQ(send(header("s", "s.txt", 2, 0, 2, dest()), "a"), Result{});
  const auto before = temporary_files(tmp / "root");
  // Restarting in the same folder produces a new random name, which is different both from the
  // replaced one and from the earlier upload's.
  ASSERT_EQ(send(header("s", "s.txt", 2, 0, 2, dest()), "b"), Result{});
  const auto after = temporary_files(tmp / "root");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
  EXPECT_NE(after, first_partial);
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
  // Destinations: doubled and trailing slashes are accepted, but "." and ".." components are
  // refused even where they would resolve inside the root. A link is judged by where it leads.
  // With share_entire_pc any absolute path is allowed, but empty and relative ones are not. File
  // names: empty, ".", "..", anything holding "/", "\\", ":" or NUL is refused, while "..a" and
  // names with spaces pass.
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
  // Converts the string roots once, the same form the receiver checks against.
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
  // A link already sitting at the target name makes file creation fail with the "Too many levels
  // of symbolic links" error instead of writing through to the victim.
  auto refused = send(header("t", "link.txt", 4, 0, 1, dest()), "evil");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.error(), "Failed to create file " + dest() + "/link.txt: Too many levels of symbolic links");
  // A link beside the target is neither followed nor removed: it is not the upload's.
  ASSERT_EQ(send(header("u", "other.txt", 5, 0, 2, dest()), "safe"), Result{});
  // The temporary file is not called target + ".part", so the planted other.txt.part link is
  // neither used nor deleted.
  EXPECT_TRUE(fs::is_symlink(tmp / "root/other.txt.part"));
  // A link planted at the target while the upload runs is replaced, not followed.
  fs::create_symlink(victim, tmp / "root/other.txt");
  // Completion replaces the directory entry at other.txt with the temporary file, so the link
  // planted after chunk 0 is overwritten as a name and the victim's content is left alone.
  ASSERT_EQ(send(header("u", "other.txt", 5, 1, 2, dest()), "!"), Result{});
  EXPECT_FALSE(fs::is_symlink(tmp / "root/other.txt"));
  EXPECT_EQ(read_file(tmp / "root/other.txt"), "safe!");
  EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(UploadReceiver, TwoUploadsAtOnce) {
  boost::asio::io_context io;
  std::vector<Result> results;
  // Two coroutines on one single-threaded io_context interleave at each co_await. Every push_back
  // happens on that one thread, so `results` needs no lock.
  auto upload = [&](std::string id, std::string name, char fill) -> boost::asio::awaitable<void> {
    for (int index = 0; index < 8; ++index) {
      const std::string message = build_chunk_frame(header(id, name, 8 * 1000, index, 8, dest()).dump(),
                                                    std::string(1000, static_cast<char>(fill + index)));
      results.push_back(co_await handle_upload_chunk(message, *registry, owner, kDevice, roots, false));
    }
  };
  boost::asio::co_spawn(io, upload("one", "one.bin", 'a'), boost::asio::detached);
  boost::asio::co_spawn(io, upload("two", "two.bin", 'A'), boost::asio::detached);
  io.run();
  // 2 uploads × 8 chunks each. Each file's declared size 8 × 1000 matches the bytes sent.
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
  // Each has a temporary file of its own, and each completed one replaces the target whole.
  ASSERT_EQ(send(header("one", "same.txt", 6, 0, 2, dest()), "111"), Result{});
  ASSERT_EQ(send(header("two", "same.txt", 6, 0, 2, dest()), "222"), Result{});
  // Two ids naming the same target each get a temporary file of their own, so their bytes never
  // share a file.
  EXPECT_EQ(temporary_files(tmp / "root").size(), 2u);
  ASSERT_EQ(send(header("one", "same.txt", 6, 1, 2, dest()), "111"), Result{});
  // The first to complete replaces the target with its own six bytes; the second later replaces it
  // whole.
  EXPECT_EQ(read_file(tmp / "root/same.txt"), "111111");
  ASSERT_EQ(send(header("two", "same.txt", 6, 1, 2, dest()), "222"), Result{});
  EXPECT_EQ(read_file(tmp / "root/same.txt"), "222222");
  EXPECT_EQ(entries_of(tmp / "root"), std::vector<std::string>{"same.txt"});
  EXPECT_TRUE(listed().empty());
}

TEST_F(UploadReceiver, TemporaryFilesAreHiddenRandomAndIgnoredBySync) {
  ASSERT_EQ(send(header("one", "movie.mkv", 9, 0, 2, dest()), "a"), Result{});
  ASSERT_EQ(send(header("two", "movie.mkv", 9, 0, 2, dest()), "b"), Result{});
  const auto names = temporary_files(tmp / "root");
  ASSERT_EQ(names.size(), 2u);
  // The pattern is a hidden prefix, exactly 16 lowercase hex digits and ".part", 33 characters in
  // all. Such names are random per upload and are skipped by the sync rules.
  const std::regex form(R"(\.calvenmoor-[0-9a-f]{16}\.part)");
  for (const auto& name : names) {
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    EXPECT_TRUE(is_ignored_name(tmp / "root" / name)) << name;
  }
}

TEST_F(UploadReceiver, OwnersFileNamedLikeAPartialFileSurvives) {
  // A browser's partial download beside the target of an upload of the same name.
  tmp.write_file("root/movie.mkv.part", "the browser's bytes");
  ASSERT_EQ(send(header("t", "movie.mkv", 6, 0, 2, dest()), "mov"), Result{});
  // The temporary file has its own name, so a file called target + ".part" is never opened,
  // truncated or removed by the upload.
  EXPECT_EQ(read_file(tmp / "root/movie.mkv.part"), "the browser's bytes");
  ASSERT_EQ(send(header("t", "movie.mkv", 6, 1, 2, dest()), "ie!"), Result{});
  EXPECT_EQ(read_file(tmp / "root/movie.mkv"), "movie!");
  EXPECT_EQ(read_file(tmp / "root/movie.mkv.part"), "the browser's bytes");
  EXPECT_EQ(entries_of(tmp / "root"), (std::vector<std::string>{"movie.mkv", "movie.mkv.part"}));
}

TEST_F(UploadReceiver, NameOfTheLongestLengthUploads) {
  // 251 + 4 = 255 characters, the usual per-name limit on Linux file systems. The temporary name
  // has a fixed 33-character length, so it does not grow with the target name and still fits.
  const std::string name = std::string(251, 'n') + ".txt";
  ASSERT_EQ(name.size(), 255u);
  ASSERT_EQ(send(header("t", name, 4, 0, 2, dest()), "lo"), Result{});
  ASSERT_EQ(send(header("t", name, 4, 1, 2, dest()), "ng"), Result{});
  EXPECT_EQ(read_file(tmp / "root" / name), "long");
  EXPECT_EQ(entries_of(tmp / "root"), std::vector<std::string>{name});
}

TEST_F(UploadReceiver, UploadOfAnotherSizeThanAnnouncedIsNotCommitted) {
  struct Chunk {
    std::uint64_t index;
    std::string payload;
  };
  struct Case {
    std::string name;
    std::uint64_t declared;
    std::uint64_t total_chunks;
    std::vector<Chunk> chunks;
    std::uint64_t received;
  };
  // Received counts traced: "A"+"C" = 2 of 3 with chunk 1 missing; 1000 of 10 in one chunk;
  // "A","B","B","C" = 4 of 3; "12345"+"" = 5 of 10. In each case the last index is reached, so
  // completion compares the counts.
  const std::vector<Case> cases = {
      {"missing chunk", 3, 3, {{0, "A"}, {2, "C"}}, 2},
      {"more than declared", 10, 1, {{0, std::string(1000, 'x')}}, 1000},
      {"repeated chunk", 3, 3, {{0, "A"}, {1, "B"}, {1, "B"}, {2, "C"}}, 4},
      {"fewer than declared", 10, 2, {{0, "12345"}, {1, ""}}, 5},
  };
  for (const auto& c : cases) {
    // Rewrites the target for every case so that each case checks its own failed upload left it
    // unchanged.
    tmp.write_file("root/kept.txt", "old content");
    // Every chunk except the last must be accepted; the mismatch shows up only on the completing
    // one.
    for (std::size_t i = 0; i + 1 < c.chunks.size(); ++i) {
      ASSERT_EQ(send(header("t", "kept.txt", c.declared, c.chunks[i].index, c.total_chunks, dest()),
                     c.chunks[i].payload),
                Result{})
          << c.name;
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto last = send(header("t", "kept.txt", c.declared, c.chunks.back().index, c.total_chunks, dest()),
                     c.chunks.back().payload);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(last) << c.name;
    EXPECT_EQ(last.error(), fmt::format("Upload size mismatch for kept.txt: declared {} bytes, received {}",
                                        c.declared, c.received))
        << c.name;
    EXPECT_EQ(out, "") << c.name;  // no "Transfer complete"
    // The receiver prints nothing for a size mismatch; the result's message is left for the caller
    // to print once.
    EXPECT_EQ(err, "") << c.name;  // the one line is the caller's
    EXPECT_EQ(read_file(tmp / "root/kept.txt"), "old content") << c.name;
    EXPECT_EQ(entries_of(tmp / "root"), std::vector<std::string>{"kept.txt"}) << c.name;
    // The failed completion removed the upload, so the next case can reuse the id "t" as a fresh
    // upload.
    EXPECT_TRUE(listed().empty()) << c.name;
  }
}

TEST_F(UploadReceiver, NamesWithControlCharactersAreRefused) {
  // Checks C0 controls at both ends of the range and DEL: the refusal is silent, reported as an
  // unauthorized destination, and it holds even with share_entire_pc.
  for (const std::string bad : {"\n", "\r", "\t", "\x01", "\x1f", "\x7f"}) {
    const std::string name = "a" + bad + "b.txt";
    ::testing::internal::CaptureStderr();
    auto result = send(header("t", name, 1, 0, 1, dest()), "x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unauthorized destination folder");
    EXPECT_FALSE(destination_is_allowed(dest(), name, to_shared_folder_paths(roots), true));
  }
  // No case created a file or registered an upload.
  EXPECT_TRUE(entries_of(tmp / "root").empty());
  EXPECT_TRUE(listed().empty());
  // Other characters, U+0080 and above among them, are ordinary name characters.
  EXPECT_TRUE(destination_is_allowed(dest(), "caf\xc3\xa9 ~.txt", to_shared_folder_paths(roots), false));
}

// Characters that make a name read as another one, in a file manager or in a printed line,
// are refused like control characters; their neighbours in Unicode are ordinary.
TEST_F(UploadReceiver, NamesThatShowAsAnotherNameAreRefused) {
  struct Case {
    const char* what;
    std::string inside;  // UTF-8, put between "bidi" and "txt.exe"
    bool allowed;
  };
  // Each refused range is probed at its ends (C1 controls U+0080 to U+009F, embeddings U+202A to
  // U+202E, isolates U+2066 to U+2069) and the neighbours just outside are shown to pass, so the
  // bounds are exact. Plain right-to-left letters are allowed.
  const std::vector<Case> cases = {
      {"U+200E left-to-right mark", "\u200e", false},
      {"U+200F right-to-left mark", "\u200f", false},
      {"U+202A left-to-right embedding", "\u202a", false},
      {"U+202C pop directional formatting", "\u202c", false},
      {"U+202E right-to-left override", "\u202e", false},
      {"U+2066 left-to-right isolate", "\u2066", false},
      {"U+2069 pop directional isolate", "\u2069", false},
      {"U+0080 first C1 control", "\u0080", false},
      {"U+0085 next line", "\u0085", false},
      {"U+009F last C1 control", "\u009f", false},
      {"U+2028 line separator", "\u2028", false},
      {"U+2029 paragraph separator", "\u2029", false},
      {"U+00A0 no-break space, after the C1 controls", "\u00a0", true},
      {"U+200D zero width joiner, before the marks", "\u200d", true},
      {"U+2027 hyphenation point, before the separators", "\u2027", true},
      {"U+202F narrow no-break space, after the embeddings", "\u202f", true},
      {"U+2065, before the isolates", "\u2065", true},
      {"U+206A, after the isolates", "\u206a", true},
      {"Hebrew letters, which read right to left by themselves", "\u05d0\u05d1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The quoted text is run through the JSON parser, the same decoding a file name in frame
    // metadata goes through, and `name` holds the parsed value.
    const std::string name = Json::parse("\"bidi" + c.inside + "txt.exe\"").get<std::string>();
    EXPECT_EQ(destination_is_allowed(dest(), name, to_shared_folder_paths(roots), true), c.allowed);
    // Allowed names are only checked against the rule, not sent, which is why the root must still
    // be empty at the end.
    if (c.allowed) continue;
    auto result = send(header("t", name, 1, 0, 1, dest()), "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unauthorized destination folder");
  }
  EXPECT_TRUE(entries_of(tmp / "root").empty());
  EXPECT_TRUE(listed().empty());
}

// Only chunk 0's name is checked against the rule: a later chunk naming another file (which
// would then stand in its lines) is refused, and the upload goes on under its own name.
TEST_F(UploadReceiver, LaterChunkNamingAnotherFileIsRefused) {
  ASSERT_EQ(send(header("t", "ok.txt", 6, 0, 3, dest()), "ab"), Result{});
  // The mismatching names include a case change, an empty name and a name carrying a newline plus
  // a forged completion line, which would fake a second output line if it were printed.
  for (const std::string other : {"other.txt", "ok.txt\n\u2705 Transfer complete: forged.txt", "OK.txt", ""}) {
    SCOPED_TRACE(other);
    // A refused chunk does not end the upload, and its "zz" is not written.
    auto result = send(header("t", other, 6, 1, 3, dest()), "zz");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Chunk names another file than its upload's first chunk");
  }
  // Chunks 1 and 2 with the original name still go through: "ab"+"cd"+"ef".
  ASSERT_EQ(send(header("t", "ok.txt", 6, 1, 3, dest()), "cd"), Result{});
  ASSERT_EQ(send(header("t", "ok.txt", 6, 2, 3, dest()), "ef"), Result{});
  EXPECT_EQ(read_file(tmp / "root/ok.txt"), "abcdef");
  EXPECT_EQ(entries_of(tmp / "root"), std::vector<std::string>{"ok.txt"});
}

TEST_F(UploadReceiver, UploadsOfAnOwnerAreAbandonedWhenItEnds) {
  const std::size_t descriptors_before = settled_descriptor_count();
  const UploadOwner gone = new_upload_owner();
  const UploadOwner stays = new_upload_owner();
  for (const std::string id : {"a", "b", "c"}) {
    ASSERT_EQ(send_from(gone, header(id, id + ".bin", 10, 0, 2, dest()), "part"), Result{});
  }
  ASSERT_EQ(send_from(stays, header("d", "d.bin", 10, 0, 2, dest()), "part"), Result{});
  // Each unfinished upload holds two descriptors, one for the folder and one for the file: 4
  // uploads give +8.
  EXPECT_EQ(open_descriptor_count(), descriptors_before + 8);  // a folder and a file each
  EXPECT_EQ(temporary_files(tmp / "root").size(), 4u);

  // Ends only the uploads registered under `gone`. Their descriptors close and their temporary
  // files are deleted, leaving d's two descriptors and one file.
  run(abandon_uploads_of(*registry, gone));
  EXPECT_EQ(open_descriptor_count(), descriptors_before + 2);
  EXPECT_EQ(temporary_files(tmp / "root").size(), 1u);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"d"});
  // Abandoned ids are gone from the registry even for the owner that started them.
  EXPECT_EQ(send_from(gone, header("a", "a.bin", 10, 1, 2, dest()), "more").error(),
            "Transfer ID not found in registry");
  // The other owner's upload goes on.
  ASSERT_EQ(send_from(stays, header("d", "d.bin", 10, 1, 2, dest()), "+six!!"), Result{});
  EXPECT_EQ(read_file(tmp / "root/d.bin"), "part+six!!");
  // Completing d releases its two descriptors, bringing the count back to the baseline.
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
  EXPECT_EQ(entries_of(tmp / "root"), std::vector<std::string>{"d.bin"});
}

TEST_F(UploadReceiver, IdleUploadsAreAbandonedByTheSweep) {
  use_fake_clock();
  boost::asio::io_context io;
  // Sweeps every 10 ms of real time; idleness is measured against the monotonic clock, which here
  // is the fake one.
  spawn_task(io, run_upload_idle_sweep(registry, 10ms, UPLOAD_IDLE_LIMIT), "upload idle sweep");
  // Running briefly lets the sweep set up its timer before the baseline is taken, so the timer's
  // descriptors do not count as an upload's.
  io.run_for(20ms);  // the sweep's timer has its descriptors now
  const std::size_t descriptors_before = settled_descriptor_count();
  ASSERT_EQ(send(header("idle", "idle.bin", 10, 0, 2, dest()), "part"), Result{});
  ASSERT_EQ(send(header("busy", "busy.bin", 10, 0, 3, dest()), "part"), Result{});
  fake_now += 9min;
  ASSERT_EQ(send(header("busy", "busy.bin", 10, 1, 3, dest()), "+"), Result{});
  // The expectations need UPLOAD_IDLE_LIMIT to be less than 11 minutes, so that "idle" goes, but
  // at least 2, so that "busy" stays.
  fake_now += 2min;  // "idle" has had no chunk for 11 minutes, "busy" for 2
  // The sweep runs only while the io_context runs, so each attempt gives it another 20 ms until
  // the listing changes.
  EXPECT_TRUE(testing::eventually([&] {
    io.run_for(20ms);
    return listed_ids() == std::vector<std::string>{"busy"};
  }));
  EXPECT_EQ(open_descriptor_count(), descriptors_before + 2);
  EXPECT_EQ(temporary_files(tmp / "root").size(), 1u);
  // Moving the clock by the whole limit pushes "busy" past it as well.
  fake_now += UPLOAD_IDLE_LIMIT;
  EXPECT_TRUE(testing::eventually([&] {
    io.run_for(20ms);
    return listed().empty();
  }));
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
  EXPECT_TRUE(entries_of(tmp / "root").empty());
}

TEST_F(UploadReceiver, RegistryViewShowsSinglePrecisionProgress) {
  // Progress is received bytes over declared size, as a float: 2500/10000 = 0.25, 1/10 shown as
  // 0.1, 3/2 = 1.5 with no clamp. A declared size of 0 shows 0.0 instead of dividing.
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

// A write or final sync that failed can never complete: the upload ends at once, and its
// temporary file goes with it.
TEST_F(UploadReceiver, FailedWriteOrSyncEndsTheUpload) {
  // A file-size limit makes the second write fail.
  struct rlimit saved {};
  // The current limits are saved so they can be put back right after the failing call.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. Ignoring it
  // turns the write's result into an error with errno EFBIG instead.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(send(header("w", "big.bin", 8'000, 0, 4, dest()), std::string(2'000, 'x')), Result{});
  struct rlimit small = saved;
  // The first 2000 bytes are already written; the next 2000 would reach 4000, over 3000, so that
  // write fails.
  small.rlim_cur = 3'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ::testing::internal::CaptureStderr();
  auto failed = send(header("w", "big.bin", 8'000, 1, 4, dest()), std::string(2'000, 'y'));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  // The failure is both returned and printed once to stderr, and the upload is ended along with
  // its temporary file.
  EXPECT_EQ(failed.error(), "Error writing payload for big.bin: File too large");
  EXPECT_EQ(printed, failed.error() + "\n");
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(entries_of(tmp / "root").empty());
  // Once ended by a failure, the id is unknown; the remaining chunks cannot revive it.
  EXPECT_EQ(send(header("w", "big.bin", 8'000, 2, 4, dest()), "z").error(), "Transfer ID not found in registry");

  // The target turning into a folder makes the final step fail.
  ASSERT_EQ(send(header("s", "s.txt", 2, 0, 2, dest()), "a"), Result{});
  // Turns the target's name into a folder with a file inside, so the completing step fails with
  // "Is a directory".
  tmp.write_file("root/s.txt/inside", "x");
  ::testing::internal::CaptureStderr();
  auto unsynced = send(header("s", "s.txt", 2, 1, 2, dest()), "b");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unsynced.error(), "Error syncing file s.txt: Is a directory");
  EXPECT_TRUE(listed().empty());
  // The failed completion removes its temporary file and leaves the folder that took the target's
  // place, together with its content.
  EXPECT_EQ(entries_of(tmp / "root"), std::vector<std::string>{"s.txt"});
  EXPECT_EQ(read_file(tmp / "root/s.txt/inside"), "x");
}

// A full disk, for real: a small tmpfs, mounted where the test runs again in a private mount
// namespace. The failed upload frees its space at once, so the next small one fits.
TEST_F(UploadReceiver, FullDiskEndsTheUploadAndFreesItsSpace) {
  // Mounting requires root, so the test skips itself for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // A false return means this process is not the one that runs the body inside the private
  // namespace, so it stops here.
  if (!testing::run_in_private_mount_namespace()) return;
  const fs::path disk = tmp.make_dir("disk");
  // 256 KiB = 262,144 bytes. Chunk 0's 200,000 bytes fit, while chunk 1 would bring the file to
  // 400,000, so its write fails with ENOSPC.
  testing::mount_small_tmpfs(disk, 256 * 1024);
  // Only the tmpfs is shared, so destinations are checked against it alone.
  roots = {disk.string()};
  ASSERT_EQ(send(header("big", "big.bin", 600'000, 0, 3, disk.string()), std::string(200'000, 'x')), Result{});
  ::testing::internal::CaptureStderr();
  auto full = send(header("big", "big.bin", 600'000, 1, 3, disk.string()), std::string(200'000, 'y'));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Error writing payload for big.bin: No space left on device");
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(entries_of(disk), std::vector<std::string>{});
  // The failed upload's temporary file was deleted at once, which frees enough room for the
  // 10-byte upload.
  EXPECT_EQ(send(header("small", "small.txt", 10, 0, 1, disk.string()), "0123456789"), Result{});
  EXPECT_EQ(read_file(disk / "small.txt"), "0123456789");
  ::umount(disk.c_str());
}

// Two connections sending under one transfer id (A0 B0 A1 A2) each write their own upload;
// a chunk from a connection that never started the id is an unknown transfer.
TEST_F(UploadReceiver, AnUploadBelongsToTheConnectionThatStartedIt) {
  const UploadOwner a = new_upload_owner();
  const UploadOwner b = new_upload_owner();
  const UploadOwner stranger = new_upload_owner();
  // Uploads are keyed by owner as well as id: a and b both use "t" yet register separately, each
  // with its own name and size.
  ASSERT_EQ(send_from(a, header("t", "a.txt", 9, 0, 3, dest()), "AAA"), Result{});
  ASSERT_EQ(send_from(b, header("t", "b.txt", 6, 0, 2, dest()), "BBB"), Result{});
  ASSERT_EQ(send_from(a, header("t", "a.txt", 9, 1, 3, dest()), "aaa"), Result{});
  // The stranger never sent a chunk 0 for "t", so its chunk finds nothing; a's upload is
  // unaffected.
  EXPECT_EQ(send_from(stranger, header("t", "a.txt", 9, 2, 3, dest()), "!!!").error(),
            "Transfer ID not found in registry");
  ASSERT_EQ(send_from(a, header("t", "a.txt", 9, 2, 3, dest()), "AAA"), Result{});
  ASSERT_EQ(send_from(b, header("t", "b.txt", 6, 1, 2, dest()), "bbb"), Result{});
  EXPECT_EQ(read_file(tmp / "root/a.txt"), "AAAaaaAAA");
  EXPECT_EQ(read_file(tmp / "root/b.txt"), "BBBbbb");
  EXPECT_TRUE(listed().empty());
}

// A name longer than the file system allows fails at chunk 0, before any byte is received.
TEST_F(UploadReceiver, NameTooLongForTheFileSystemFailsAtChunkZero) {
  // 252 + 4 = 256 characters, one over the usual limit of 255. The rule allows the name; the
  // failure comes from the file system when the file is created at chunk 0.
  const std::string name = std::string(252, 'n') + ".txt";
  ASSERT_EQ(name.size(), 256u);
  ::testing::internal::CaptureStderr();
  auto refused = send(header("t", name, 4, 0, 2, dest()), "lo");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.error(), "Failed to create file " + dest() + "/" + name + ": File name too long");
  EXPECT_TRUE(entries_of(tmp / "root").empty());
  EXPECT_TRUE(listed().empty());
}

TEST_F(UploadReceiver, DestinationDeletedMidUploadIsReportedAsSuch) {
  // Chunk 0 creates root/sub and opens the file there; removing the folder afterwards leaves the
  // upload holding a deleted directory.
  ASSERT_EQ(send(header("t", "a.txt", 4, 0, 2, dest() + "/sub"), "ab"), Result{});
  fs::remove_all(tmp / "root/sub");
  ::testing::internal::CaptureStderr();
  auto failed = send(header("t", "a.txt", 4, 1, 2, dest() + "/sub"), "cd");
  ::testing::internal::GetCapturedStderr();
  // The final step reports the deletion in plain words instead of a raw errno text.
  EXPECT_EQ(failed.error(), "Error syncing file a.txt: the destination folder was deleted");
  EXPECT_TRUE(listed().empty());
}

// Past the bound, a new upload is refused and nothing is written; a device's connections
// share its own bound, and a finished upload makes room again.
TEST_F(UploadReceiver, UnfinishedUploadsAreBoundedPerConnectionAndPerDevice) {
  const UploadOwner first = new_upload_owner();
  const UploadOwner second = new_upload_owner();
  const UploadOwner third = new_upload_owner();
  auto start = [&](UploadOwner from, const std::string& id, std::string_view device = kDevice) {
    return send_from(from, header(id, id + ".bin", 2, 0, 2, dest()), "x", device);
  };
  // Fills the per-connection bound with distinct ids from one connection.
  for (std::size_t i = 0; i < UNFINISHED_UPLOADS_PER_CONNECTION; ++i) {
    ASSERT_EQ(start(first, "a" + std::to_string(i)), Result{}) << i;
  }
  EXPECT_EQ(start(first, "a-more").error(),
            fmt::format("Too many unfinished uploads on this connection ({})", UNFINISHED_UPLOADS_PER_CONNECTION));
  // A new chunk 0 for an id already held restarts that upload and is not counted as another
  // unfinished one.
  EXPECT_EQ(start(first, "a0"), Result{}) << "starting one of its own over is no new upload";
  // The second connection fills the rest of the device's bound, so the device now holds exactly
  // UNFINISHED_UPLOADS_PER_DEVICE uploads across both connections.
  for (std::size_t i = 0; i < UNFINISHED_UPLOADS_PER_DEVICE - UNFINISHED_UPLOADS_PER_CONNECTION; ++i) {
    ASSERT_EQ(start(second, "b" + std::to_string(i)), Result{}) << i;
  }
  EXPECT_EQ(start(third, "c").error(),
            fmt::format("Too many unfinished uploads from device phone-1 ({})", UNFINISHED_UPLOADS_PER_DEVICE));
  // Bounds are per device, so the same owner sending as phone-2 is accepted.
  EXPECT_EQ(start(third, "c", "phone-2"), Result{}) << "another device is not held up";
  // Every accepted upload holds one temporary file: the device's full bound plus the one from
  // phone-2.
  EXPECT_EQ(temporary_files(tmp / "root").size(), UNFINISHED_UPLOADS_PER_DEVICE + 1);
  // Completing a1 frees a slot in both the connection's and the device's count, so the
  // once-refused a-more is now accepted.
  ASSERT_EQ(send_from(first, header("a1", "a1.bin", 2, 1, 2, dest()), "y"), Result{});
  EXPECT_EQ(start(first, "a-more"), Result{});
}

}  // namespace
}  // namespace calvenmoor
