/*
 * Tests start_download, the coroutine that opens a requested file, plans its chunks and, for a
 * fresh download, sends a sealed FILE_START before any chunk. The fixture makes key pairs for the
 * PC and the phone, captures what is announced through a SendText that only stores the text, and
 * captures printed lines through the print observer. Requests can share a StreamTurns that bounds
 * how many streams one connection runs and how many wait. A request that waits is checked again
 * when its turn comes, so a path swapped meanwhile is refused.
 */
#include "files/download_start.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "wire/envelope.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The start of a stream as either channel sees it: what it announces and where it leaves the file.
class DownloadStartTest : public ::testing::Test {
 public:
  // The announcement is sealed from the PC's secret key to the phone's public key, and open()
  // undoes it with the other half of each pair.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_box_keypair(pc_public_.data(), pc_secret_.data());
    crypto_box_keypair(phone_public_.data(), phone_secret_.data());
    // Every printed line is kept, so a test can check that a failure prints exactly one line or
    // none. TearDown clears the observer so it cannot write into lines_ after the fixture is gone.
    set_print_observer([this](bool, std::string_view text) { lines_.emplace_back(text); });
  }
  void TearDown() override { set_print_observer({}); }

  fs::path file_of(std::size_t size) {
    fs::path path = dir_.make_dir("share") / "f.bin";
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }
  // The scope shares only the share folder and not the entire PC, so each request is judged
  // against that one root.
  DownloadRequest request(fs::path path, bool resume, std::uint64_t offset) {
    DownloadRequest made{std::move(path), resume, std::nullopt, offset, phone_public_};
    made.scope = AccessScope{{dir_ / "share"}, false};
    return made;
  }
  // Runs one start_download to completion: run returns once the coroutine ends, since nothing else
  // is queued, and restart lets the next call run the context again.
  std::expected<StartedDownload, DownloadStartError> start(const DownloadRequest& request) {
    std::optional<std::expected<StartedDownload, DownloadStartError>> result;
    SendText send = [this](std::string text) -> boost::asio::awaitable<void> {
      announced_.push_back(std::move(text));
      co_return;
    };
    boost::asio::co_spawn(
        io_, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await start_download(request, pc_secret_, send)); },
        boost::asio::detached);
    io_.run();
    io_.restart();
    return std::move(*result);
  }
  // Runs the context until `done` holds: a waiting request keeps it busy, so it is polled.
  bool run_until(const std::function<bool()>& done) {
    // run would block while a request waits for its turn, so the context is polled repeatedly
    // until done holds or eventually gives up.
    return testing::eventually([&] {
      io_.restart();
      io_.poll();
      return done();
    });
  }
  // Derives the shared key from the phone's secret and the PC's public key; value() throws if
  // decryption fails, which fails the test.
  Json open(const std::string& envelope_text) {
    auto envelope = EncryptedEnvelope::from_json(Json::parse(envelope_text));
    auto key = box_key(phone_secret_, pc_public_);
    return Json::parse(decrypt_message(*key, envelope->nonce, envelope->ciphertext).value());
  }

  boost::asio::io_context io_;
  testing::TempDir dir_;
  SecretKey pc_secret_{}, phone_secret_{};
  PublicKey pc_public_{}, phone_public_{};
  std::vector<std::string> announced_;
  std::vector<std::string> lines_;
};

TEST_F(DownloadStartTest, DownloadAnnouncesTheWholeFileSealedAndStartsAtTheFirstByte) {
  // A fresh download ignores the offset of 1000: 524,289 bytes make two chunks, the file stays at
  // byte 0, and FILE_START is the only thing sent.
  auto started = start(request(file_of(524'289), false, 1000));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->plan.first_index, 0u);
  // lseek with 0 and SEEK_CUR reads the position without moving it.
  EXPECT_EQ(::lseek(started->file.file.get(), 0, SEEK_CUR), 0);
  ASSERT_EQ(announced_.size(), 1u);
  const Json start_message = open(announced_[0]);
  EXPECT_EQ(start_message, Json({{"fileName", "f.bin"},
                                 {"totalChunks", 2},
                                 {"totalSize", 524'289},
                                 {"transferId", started->plan.transfer_id},
                                 {"type", "FILE_START"}}));
  EXPECT_EQ(started->plan.transfer_id.size(), kTransferIdLength);
}

TEST_F(DownloadStartTest, ResumeAnnouncesNothingAndStandsAtItsOffset) {
  // A resume at 1,048,576 starts at chunk 2 and takes the fallback id because none was sent. The
  // descriptor already stands at the offset, so the first read begins there.
  auto started = start(request(file_of(1'500'000), true, 1'048'576));
  ASSERT_TRUE(started);
  EXPECT_THAT(announced_, IsEmpty());
  EXPECT_EQ(started->plan.first_index, 2u);
  EXPECT_EQ(started->plan.transfer_id, kFallbackTransferId);
  EXPECT_EQ(::lseek(started->file.file.get(), 0, SEEK_CUR), 1'048'576);
}

TEST_F(DownloadStartTest, EachFailedStepIsReportedWithItsStreamLine) {
  struct Case {
    const char* name;
    std::function<DownloadRequest(DownloadStartTest&)> request;
    DownloadStartError::Step step;
    std::string line_start;
  };
  // Each case fails at a different step: opening a missing path, opening a folder where a regular
  // file is needed, and seeking to the largest u64.
  const std::vector<Case> cases = {
      {"missing file", [](auto& t) { return t.request(t.dir_.make_dir("share") / "gone.bin", false, 0); },
       DownloadStartError::Step::open, "Failed to open file for WebRTC streaming: No such file or directory"},
      {"folder", [](auto& t) { return t.request(t.dir_.make_dir("share/sub"), false, 0); },
       DownloadStartError::Step::open,
       "Failed to open file for WebRTC streaming: Not a regular file"},
      // An offset beyond what the file system can address makes the seek fail.
      {"resume offset out of range",
       [](auto& t) { return t.request(t.file_of(10), true, std::numeric_limits<std::uint64_t>::max()); },
       DownloadStartError::Step::seek, "Failed to seek file for resumption: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured text is cleared per case, so each case checks only its own announcements and lines.
    announced_.clear();
    lines_.clear();
    auto started = start(c.request(*this));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().step, c.step);
    // Matching the whole line list means an error prints exactly one line, with the description
    // passed in woven into it.
    print_download_start_error(started.error(), "WebRTC streaming");
    EXPECT_THAT(lines_, ElementsAre(c.line_start));
    EXPECT_THAT(announced_, IsEmpty());
  }
}

// The turns of one connection's streams: past the running bound a request waits, opening
// nothing, and runs once a stream ends; past the waiting bound it is refused with a line.
TEST_F(DownloadStartTest, StreamsBeyondTheConnectionsTurnsWaitThenAreRefused) {
  const fs::path path = file_of(10);
  // One stream may run and one may wait. The three requests are spawned in order, so the first
  // runs, the second waits and the third finds both places taken.
  auto turns = std::make_shared<StreamTurns>(1, 1);
  std::vector<std::optional<std::expected<StartedDownload, DownloadStartError>>> results(3);
  SendText send = [](std::string) -> boost::asio::awaitable<void> { co_return; };
  for (auto& result : results) {
    DownloadRequest each = request(path, false, 0);
    each.turns = turns;
    boost::asio::co_spawn(
        io_,
        [&, each = std::move(each)]() -> boost::asio::awaitable<void> {
          result.emplace(co_await start_download(each, pc_secret_, send));
        },
        boost::asio::detached);
  }
  // The loop ends once the first has started and the third has been refused, while the second is
  // still pending.
  ASSERT_TRUE(run_until([&] { return results[0] && results[2]; }));
  ASSERT_TRUE(*results[0]);
  ASSERT_FALSE(*results[2]);
  EXPECT_FALSE(results[1]) << "the second waits for the first";
  print_download_start_error(results[2]->error(), "streaming");
  EXPECT_THAT(lines_, ElementsAre("Download of '" + path.string() + "' refused: too many downloads on this connection"));
  // Destroying the first StartedDownload ends that stream and frees its turn, and the waiting
  // request then finishes without any new call.
  results[0].reset();  // the first stream ends
  ASSERT_TRUE(run_until([&] { return results[1].has_value(); }));
  EXPECT_TRUE(*results[1]);
}

// A download is decided on a plain file in the shared folder and then waits for its turn; a
// local process meanwhile swaps the file (or the folder above it) for a link to a file outside
// or to the program's own config.json. When the turn comes the stream opens nothing and
// announces nothing, without a line, as for a path outside the roots; a link that stays
// inside the shared folder is still streamed.
TEST_F(DownloadStartTest, WhatIsSwappedInWhileARequestWaitsForItsTurnIsCheckedAgain) {
  testing::ScopedEnv env;
  // XDG_DATA_HOME points into the temp dir, so the program's data folder and its config.json lie
  // outside the share.
  env.set("XDG_DATA_HOME", (dir_ / "xdg").string());
  const fs::path config = dir_.write_file("xdg/Calvenmoor/config.json", R"({"secret_key_b64":"secret"})");
  const fs::path outside = dir_.write_file("outside/docs/innocent.txt", "outside bytes");
  const fs::path inside = dir_.write_file("share/other.txt", "other bytes");
  struct Case {
    const char* name;
    std::function<void(const fs::path& share)> swap;
    bool streamed;
  };
  // The path stays the same while what it leads to changes.
  auto replace_with_link = [](const fs::path& at, const fs::path& target) {
    fs::remove_all(at);
    fs::create_symlink(target, at);
  };
  const std::vector<Case> cases = {
      {"file for a link to outside",
       [&](const fs::path& share) { replace_with_link(share / "docs/innocent.txt", outside); }, false},
      {"file for a link to config.json",
       [&](const fs::path& share) { replace_with_link(share / "docs/innocent.txt", config); }, false},
      {"folder for a link to outside",
       [&](const fs::path& share) { replace_with_link(share / "docs", outside.parent_path()); }, false},
      {"file for a link inside the shared folder",
       [&](const fs::path& share) { replace_with_link(share / "docs/innocent.txt", inside); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path share = dir_ / "share";
    // Written again for each case because the previous case removed share/docs at its end.
    dir_.write_file("share/docs/innocent.txt", "innocent bytes");
    announced_.clear();
    lines_.clear();
    // A fresh StreamTurns with one running and one waiting place, so the second request is decided
    // on and then waits.
    auto turns = std::make_shared<StreamTurns>(1, 1);
    std::optional<std::expected<StartedDownload, DownloadStartError>> running, waiting;
    SendText send = [this](std::string text) -> boost::asio::awaitable<void> {
      announced_.push_back(std::move(text));
      co_return;
    };
    // The first request, for share/f.bin, takes the running turn and the second waits behind it;
    // each lambda captures its own result pointer.
    for (auto [result, path] : {std::pair{&running, file_of(10)}, std::pair{&waiting, share / "docs/innocent.txt"}}) {
      DownloadRequest each = request(path, false, 0);
      each.turns = turns;
      boost::asio::co_spawn(
          io_,
          [&, result, each = std::move(each)]() -> boost::asio::awaitable<void> {
            result->emplace(co_await start_download(each, pc_secret_, send));
          },
          boost::asio::detached);
    }
    // Only the first has started and announced once; the swap is made while the second still
    // waits.
    ASSERT_TRUE(run_until([&] { return running.has_value(); }));
    ASSERT_TRUE(*running);
    ASSERT_EQ(announced_.size(), 1u);
    EXPECT_FALSE(waiting) << "the second waits for the turn";
    c.swap(share);
    // The swap happened before the turn is freed, so the second request opens whatever the path
    // leads to now.
    running.reset();  // the first stream ends; the second gets its turn
    ASSERT_TRUE(run_until([&] { return waiting.has_value(); }));
    if (c.streamed) {
      ASSERT_TRUE(*waiting);
      // A totalSize of 11 is the length of "other bytes", so the announcement describes the link's
      // target, not the 14-byte file that was decided on.
      EXPECT_EQ(open(announced_.at(1)).at("totalSize"), 11);
      char bytes[32] = {};
      // pread at offset 0 reads the content without moving the descriptor's position.
      EXPECT_EQ(::pread((*waiting)->file.file.get(), bytes, sizeof bytes, 0), 11);
      EXPECT_STREQ(bytes, "other bytes");
    } else {
      ASSERT_FALSE(*waiting);
      // The refusal is the not_allowed step, the same as for a path outside the roots, and that
      // step prints no line.
      EXPECT_EQ(waiting->error().step, DownloadStartError::Step::not_allowed);
      EXPECT_EQ(announced_.size(), 1u) << "nothing is announced";
      print_download_start_error(waiting->error(), "streaming");
      EXPECT_THAT(lines_, IsEmpty());
    }
    // remove_all on a link removes the link, not its target, so this resets the share for the next
    // case without touching the outside files.
    fs::remove_all(share / "docs");
  }
}

}  // namespace
}  // namespace calvenmoor
