// A phone made of a second webrtcbin in the same process, over the namespace's own interfaces
// with no STUN server: it offers, opens the data channel and sends a sealed READ_DIR; the PC's
// peer connection answers and replies through the outbound sender.
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/ui_commands.hpp"
#include "files/chunk_frame.hpp"
#include "files/command_protocol.hpp"
#include "wire/envelope.hpp"
#include "support/eventually.hpp"
#include "support/phone_replies.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"
#include "support/open_descriptors.hpp"
#include "support/webrtc_loopback.hpp"
#include "sync/sync_push.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
using ::testing::Contains;

TEST(WebRtcPeerTest, PhoneOffersOpensTheChannelAndGetsASealedListing) {
  ASSERT_GE(sodium_init(), 0);
  testing::TempDir dir;
  dir.write_file("share/hello.txt", "hi");
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  set_print_observer([&](bool, std::string_view text) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(text);
  });
  auto printed = [&] {
    std::lock_guard lock(lines_mutex);
    return lines;
  };

  {
    testing::WebRtcLoopback link(dir / "share", dir / "trusted.json");
    auto& phone = link.phone();
    ASSERT_TRUE(link.connect(60s));
    for (const auto& message : link.relayed()) {
      if (message["type"] == "answer") { EXPECT_EQ(message["roomId"], "004217"); }
      if (message["type"] == "ice-candidate") { EXPECT_TRUE(message["candidate"]["sdpMid"].is_string()); }
    }
    EXPECT_THAT(printed(), Contains("Received WebRTC offer"));
    EXPECT_THAT(printed(), Contains(::testing::StartsWith("New DataChannel files ")));

    const BoxKey key = link.phone_key();
    phone.send_text(*seal_to_envelope_text(key, R"({"action":"READ_DIR","path":""})"));
    ASSERT_TRUE(eventually([&] {
      auto got = phone.received();
      return !got.empty() && got.back() == R"({"type":"CHUNK_END"})";
    }));
    auto texts = testing::framed_texts(phone.received());
    ASSERT_EQ(texts.size(), 1u);
    auto envelope = EncryptedEnvelope::from_json(Json::parse(texts[0]));
    ASSERT_TRUE(envelope);
    auto reply = Json::parse(*decrypt_message(key, envelope->nonce, envelope->ciphertext));
    EXPECT_EQ(reply["status"], "SUCCESS");
    ASSERT_EQ(reply["files"].size(), 1u);
    EXPECT_EQ(reply["files"][0]["name"], "hello.txt");
    EXPECT_THAT(printed(), Contains("Peer Connection State has changed: connected"));

    // A download: full-size chunk frames go out whole as binary messages.
    const std::string content = std::string(600'000, 'd');
    dir.write_file("share/big.bin", content);
    phone.send_text(*seal_to_envelope_text(key, R"({"action":"DOWNLOAD_FILE","path":"big.bin"})"));
    std::optional<testing::Download> download;
    ASSERT_TRUE(eventually([&] { return (download = testing::complete_download(phone.received_binary())).has_value(); },
                           60s));
    ASSERT_EQ(download->headers.size(), 2u);
    EXPECT_EQ(download->headers[1]["chunkIndex"], 1);
    EXPECT_TRUE(download->bytes == content);

    // Teardown: every queue's producers go while the runtime still runs.
    EXPECT_TRUE(link.stop());
  }
  set_print_observer({});
}

// A remote candidate goes to the media line that its mid names; one that the stack cannot use
// prints the failure and leaves the connection as it is.
TEST(WebRtcPeerTest, RefusedRemoteCandidatePrintsTheFailure) {
  ASSERT_GE(sodium_init(), 0);
  gst_init(nullptr, nullptr);
  testing::TempDir dir;
  SecretKey secret{};
  randombytes_buf(secret.data(), secret.size());
  auto state = make_test_state(
      {.session_pin = "004217", .secret_key = secret, .trusted_file = dir / "trusted.json"});
  std::mutex lines_mutex;
  std::vector<std::string> failures;
  set_print_observer([&](bool, std::string_view text) {
    std::lock_guard lock(lines_mutex);
    if (text.starts_with("Failed")) failures.emplace_back(text);
  });
  auto runtime = std::move(*ProgramRuntime::create(2));
  boost::asio::any_io_executor strand = boost::asio::make_strand(runtime->executor());
  auto connection = std::make_unique<SignalingConnection>();
  connection->room = "004217";
  auto queue = SignalingQueue::create(strand, SIGNALING_OUTBOUND_CAPACITY);  // nothing reads it
  connection->queue = std::move(queue.first);
  auto offers = std::make_shared<WebRtcOffers>(state, "", runtime->executor());
  auto add = [&](const Json& candidate) {
    boost::asio::co_spawn(strand, offers->handle_remote_ice_candidate({{"type", "ice-candidate"}, {"candidate", candidate}},
                                                                      *connection),
                          boost::asio::use_future).get();
    std::lock_guard lock(lines_mutex);
    return std::exchange(failures, {});
  };
  {
    testing::WebRtcTestPhone phone;
    const Json offer{{"type", "offer"}, {"sdp", phone.create_offer()}};
    boost::asio::co_spawn(strand, offers->handle_offer(offer, *connection), boost::asio::use_future).get();
    const std::string mid = phone.mid_of(0);
    ASSERT_FALSE(mid.empty());
    const std::string host = "candidate:1 1 UDP 2015363327 10.77.0.2 40000 typ host";
    struct Case {
      std::string line;
      std::string mid;
      int index;
      std::vector<std::string> printed;
    };
    const std::vector<Case> cases = {
        {host, mid, 0, {}},
        {"a=" + host, mid, 5, {}},  // the mid decides, not the index
        {host, "", 0, {}},          // no mid: the index decides
        {"", mid, 0, {}},           // the end of the phone's candidates
        {host, "video1", 0, {"Failed to add ICE candidate: no media line has the mid 'video1'"}},
        {host, "", 1, {"Failed to add ICE candidate: no media line has the index 1"}},
        {"hello", mid, 0, {"Failed to add ICE candidate: not a candidate line"}},
        {"candidate:1 1 UDP 2015363327 10.77.0.2 40000 typ nonsense", mid, 0,
         {"Failed to add ICE candidate: the candidate cannot be parsed: "
          "candidate:1 1 UDP 2015363327 10.77.0.2 40000 typ nonsense"}},
        {"candidate:1 1 UDP 2015363327 phone.example 40000 typ host", mid, 0,
         {"Failed to add ICE candidate: the candidate cannot be parsed: "
          "candidate:1 1 UDP 2015363327 phone.example 40000 typ host"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line + " / " + c.mid);
      EXPECT_EQ(add({{"candidate", c.line}, {"sdpMid", c.mid}, {"sdpMLineIndex", c.index}}), c.printed);
    }
    boost::asio::co_spawn(strand, [&]() -> boost::asio::awaitable<void> {
      auto slot = co_await connection->current_peer_connection.write();
      EXPECT_TRUE(*slot);  // refusals leave the connection in place
      if (*slot) (*slot)->close();
      *slot = nullptr;
    }, boost::asio::use_future).get();
  }
  connection.reset();
  { auto unread = std::move(queue.second); }
  strand = {};  // a strand must not outlive its io_context
  runtime.reset();
  set_print_observer({});
}

// Lines printed while it lives.
class PrintedLines {
 public:
  PrintedLines() {
    set_print_observer([this](bool, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~PrintedLines() { set_print_observer({}); }
  std::size_t count_ending(std::string_view suffix) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(lines_, [&](const auto& line) { return line.ends_with(suffix); }));
  }
  std::size_t count_starting(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.starts_with(prefix);
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator{}));
}

// The descriptors and threads taken since the counts were made come back (but for a few that
// the stack keeps).
void expect_given_back(std::size_t descriptors_before, std::size_t threads_before) {
  EXPECT_TRUE(eventually([&] { return testing::open_descriptor_count() <= descriptors_before + 4; }))
      << testing::open_descriptor_count() << " descriptors, " << descriptors_before << " before";
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before + 3; }))
      << thread_count() << " threads, " << threads_before << " before";
}

constexpr std::string_view kStreamEnded = "📤 Completed WebRTC stream of 'big.bin'";

// A PC that shares a 64 MiB big.bin and ends a stream that makes no progress for
// `stall_limit`, with the lines it prints.
struct BigFileShare {
  explicit BigFileShare(std::chrono::seconds stall_limit)
      : link((dir.write_file("share/big.bin", std::string(64 << 20, 'b')), dir / "share"), dir / "trusted.json",
             stall_limit) {}
  testing::TempDir dir;
  PrintedLines printed;
  testing::WebRtcLoopback link;
};

// A new phone that `link` has connected and whose download of big.bin has begun (null if either
// failed); its sink counts the pieces into `pieces`, which outlives it.
std::unique_ptr<testing::WebRtcTestPhone> phone_downloading_big_file(testing::WebRtcLoopback& link,
                                                                     std::atomic<std::size_t>& pieces) {
  auto phone = std::make_unique<testing::WebRtcTestPhone>();
  if (!link.connect(*phone, 60s, /*announced=*/true)) return nullptr;
  phone->set_binary_sink([&pieces](std::string_view) { ++pieces; });
  phone->send_text(*seal_to_envelope_text(link.phone_key(), R"({"action":"DOWNLOAD_FILE","path":"big.bin"})"));
  if (!eventually([&] { return pieces.load() > 0; })) return nullptr;
  return phone;
}

// A room member that was never announced offers while the paired phone downloads: the paired
// phone's channel ends with its download, and the stranger's channel gets neither the rest of
// that download nor the next sync push.
TEST(WebRtcPeerTest, StrangersOfferGetsNoPushedOrStreamedByte) {
  ASSERT_GE(sodium_init(), 0);
  testing::TempDir dir;
  dir.write_file("share/big.bin", std::string(64 << 20, 'b'));
  dir.write_file("share/new.txt", "pushed to paired phones only");
  PrintedLines printed;
  testing::WebRtcLoopback link(dir / "share", dir / "trusted.json");
  ASSERT_TRUE(link.connect(60s));
  auto& phone = link.phone();
  phone.set_binary_sink([](std::string_view) {});
  phone.send_text(*seal_to_envelope_text(link.phone_key(), R"({"action":"DOWNLOAD_FILE","path":"big.bin"})"));
  ASSERT_TRUE(eventually([&] { return !phone.received().empty(); }));  // FILE_START

  testing::WebRtcTestPhone stranger;
  ASSERT_TRUE(link.connect(stranger, 60s, /*announced=*/false));
  // The stranger's side is open; the PC takes its channel a moment later.
  ASSERT_TRUE(eventually([&] { return printed.count_starting("New DataChannel ") == 2; }));
  // Its line comes first, then the PC takes the channel and clears the pushes' channel.
  EXPECT_TRUE(eventually([&] { return !link.state()->webrtc_outbound->copy().has_value(); }));
  EXPECT_TRUE(eventually([&] { return printed.count_starting(kStreamEnded) == 1; }));
  boost::asio::co_spawn(link.executor(),
                        settle_and_push_file(dir / "share/new.txt", "CREATE", "new.txt", link.state(), 10ms),
                        boost::asio::use_future).get();
  std::this_thread::sleep_for(500ms);
  EXPECT_THAT(stranger.received(), ::testing::IsEmpty());
  EXPECT_THAT(stranger.received_binary(), ::testing::IsEmpty());
  EXPECT_TRUE(link.stop());
}

// Revoking the associated phone in the middle of a download it has stopped taking, and of an
// upload: its channel ends, the stream stops short of the file's end and the unfinished
// upload goes with its temporary file.
TEST(WebRtcPeerTest, RevokeEndsThePhonesChannelWithItsDownloadAndUpload) {
  ASSERT_GE(sodium_init(), 0);
  testing::TempDir dir;
  constexpr std::size_t kChunks = 128;
  dir.write_file("share/big.bin", std::string(kChunks * STREAM_CHUNK_SIZE, 'r'));
  PrintedLines printed;
  testing::WebRtcLoopback link(dir / "share", dir / "trusted.json");
  ASSERT_TRUE(link.connect(60s));
  auto& phone = link.phone();
  auto temporary_files = [&] {
    return std::ranges::count_if(std::filesystem::directory_iterator(dir / "share"), [](const auto& entry) {
      return entry.path().filename().string().starts_with(".calvenmoor-");
    });
  };
  const Json header = {{"transferId", "up"}, {"fileName", "up.bin"},  {"fileSize", 8},
                       {"chunkIndex", 0},    {"totalChunks", 2},      {"destinationFolder", (dir / "share").string()}};
  phone.send_binary(build_chunk_frame(header.dump(), "half"));
  ASSERT_TRUE(eventually([&] { return temporary_files() == 1; }));
  std::atomic<std::size_t> pieces{0};
  phone.set_binary_sink([&](std::string_view) { ++pieces; });
  phone.send_text(*seal_to_envelope_text(link.phone_key(), R"({"action":"DOWNLOAD_FILE","path":"big.bin"})"));
  ASSERT_TRUE(eventually([&] { return pieces.load() > 0; }));
  phone.freeze();

  ASSERT_TRUE(revoke_device(*link.state(), "phone-1").has_value());
  EXPECT_TRUE(eventually([&] { return printed.count_starting(kStreamEnded) == 1; }, 90s));
  EXPECT_TRUE(eventually([&] { return temporary_files() == 0; }));
  EXPECT_FALSE(std::filesystem::exists(dir / "share" / "up.bin"));
  phone.thaw();
  EXPECT_LT(pieces.load(), kChunks);
  EXPECT_TRUE(link.stop());
}

// Five phones vanish (stop taking data) or close during a download, one after the other: each
// stream ends and each peer connection is let go with its descriptors and threads.
TEST(WebRtcPeerTest, PhonesThatVanishOrCloseMidDownloadAreLetGo) {
  ASSERT_GE(sodium_init(), 0);
  BigFileShare share(2s);
  auto& [dir, printed, link] = share;
  ASSERT_TRUE(link.connect(60s));  // the stack's threads that live for good are started now
  const std::size_t descriptors_before = testing::open_descriptor_count();
  const std::size_t threads_before = thread_count();

  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    std::atomic<std::size_t> pieces{0};
    auto phone = phone_downloading_big_file(link, pieces);
    ASSERT_TRUE(phone);
    if (i % 2 == 0) {
      phone->freeze();  // vanished: the stream ends once nothing drains for the stall limit
      ASSERT_TRUE(eventually([&] { return printed.count_starting(kStreamEnded) == i + 1; }, 90s));
      phone.reset();
    } else {
      phone.reset();  // closed
      ASSERT_TRUE(eventually([&] { return printed.count_starting(kStreamEnded) == i + 1; }, 90s));
    }
  }
  expect_given_back(descriptors_before, threads_before);
  EXPECT_TRUE(link.stop());
}

// Phones go one after another while the PC's download to each still flows in, some by
// stopping whole, some by aborting their SCTP association first: each phone's stop meets SCTP
// messages on their way into its decoder, and each stream ends (the next phone's offer
// replaces a connection that the PC has not let go yet).
TEST(WebRtcPeerTest, PhonesThatGoWhileTheirDownloadFlowsInAreLetGo) {
  ASSERT_GE(sodium_init(), 0);
  BigFileShare share(2s);
  auto& [dir, printed, link] = share;
  ASSERT_TRUE(link.connect(60s));
  constexpr std::size_t kRounds = 6;
  const std::vector<bool> aborts_first = {false, true};
  std::size_t streams = 0;
  for (std::size_t round = 0; round < kRounds; ++round) {
    for (const bool aborts : aborts_first) {
      SCOPED_TRACE(::testing::Message() << "round " << round << (aborts ? ", association aborted" : ", stopped whole"));
      std::atomic<std::size_t> pieces{0};
      auto phone = phone_downloading_big_file(link, pieces);
      ASSERT_TRUE(phone);
      if (aborts) phone->abort_association();
      phone.reset();
      ++streams;
    }
  }
  EXPECT_TRUE(eventually([&] { return printed.count_starting(kStreamEnded) == streams; }, 90s));
  EXPECT_TRUE(link.stop());
}

// A phone that closes in order in the middle of uploads (their temporary files made, more
// chunks on the way) or of a download, by closing its channel or by aborting its SCTP
// association, is let go through that close: the silent-phone limit is far beyond every wait
// here. Its upload temporaries go, its stream ends, and its descriptors and threads come back.
TEST(WebRtcPeerTest, PhoneThatClosesMidTransferIsLetGo) {
  ASSERT_GE(sodium_init(), 0);
  testing::TempDir dir;
  dir.write_file("share/big.bin", std::string(64 << 20, 'c'));
  PrintedLines printed;
  testing::WebRtcLoopback link(dir / "share", dir / "trusted.json", 3600s);
  ASSERT_TRUE(link.connect(60s));  // the stack's threads that live for good are started now
  const std::size_t descriptors_before = testing::open_descriptor_count();
  const std::size_t threads_before = thread_count();
  auto temporary_files = [&] {
    return std::ranges::count_if(std::filesystem::directory_iterator(dir / "share"), [](const auto& entry) {
      return entry.path().filename().string().starts_with(".calvenmoor-");
    });
  };
  auto upload_chunk = [&](const std::string& id, std::size_t index, std::size_t total, const std::string& payload) {
    const Json header = {{"transferId", id},  {"fileName", id + ".bin"},   {"fileSize", total * payload.size()},
                         {"chunkIndex", index}, {"totalChunks", total}, {"destinationFolder", (dir / "share").string()}};
    return build_chunk_frame(header.dump(), payload);
  };

  struct Case {
    std::string name;
    bool uploads;         // or downloads
    bool closes_channel;  // or aborts the association
  };
  const std::vector<Case> cases = {
      {"uploads, channel closed", true, true},
      {"uploads, association aborted", true, false},
      {"downloads, channel closed", false, true},
      {"downloads, association aborted", false, false},
  };
  // The line of a phone that closed: "closed", or "failed" where the abort is seen first.
  auto closes_seen = [&] { return printed.count_ending(" let go: closed") + printed.count_ending(" let go: failed"); };
  std::size_t downloads = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> pieces{0};  // outlives the phone, whose sink counts into it
    auto phone = std::make_unique<testing::WebRtcTestPhone>();
    ASSERT_TRUE(link.connect(*phone, 60s, /*announced=*/true));
    if (c.uploads) {
      const std::string prefix = "up" + std::to_string(i);
      for (int u = 0; u < 3; ++u) phone->send_binary(upload_chunk(prefix + "-" + std::to_string(u), 0, 2, "half"));
      ASSERT_TRUE(eventually([&] { return temporary_files() == 3; }));
      // A larger upload keeps the PC's inbox busy when the close comes.
      const std::string piece(64 * 1024, 'u');
      for (std::size_t k = 0; k < 64; ++k) phone->send_binary(upload_chunk(prefix + "-big", k, 128, piece));
    } else {
      phone->set_binary_sink([&](std::string_view) { ++pieces; });
      phone->send_text(*seal_to_envelope_text(link.phone_key(), R"({"action":"DOWNLOAD_FILE","path":"big.bin"})"));
      ASSERT_TRUE(eventually([&] { return pieces.load() > 0; }));
      ++downloads;
    }
    if (c.closes_channel) {
      phone->close_channel();
    } else {
      phone->abort_association();
    }
    EXPECT_TRUE(eventually([&] { return closes_seen() == i + 1; }));
    phone.reset();
    EXPECT_TRUE(eventually([&] { return temporary_files() == 0; }));
    EXPECT_TRUE(eventually([&] { return printed.count_starting(kStreamEnded) == downloads; }));
  }
  expect_given_back(descriptors_before, threads_before);
  EXPECT_TRUE(link.stop());
}

// When the PC lets a channel go (here the server reports the phone gone), the phone sees its
// channel end instead of a channel that stays open with nothing coming.
TEST(WebRtcPeerTest, PhoneSeesItsChannelEndWhenThePcLetsItGo) {
  ASSERT_GE(sodium_init(), 0);
  testing::TempDir dir;
  dir.write_file("share/a.txt", "a");
  PrintedLines printed;
  testing::WebRtcLoopback link(dir / "share", dir / "trusted.json");
  ASSERT_TRUE(link.connect(60s));
  link.peer_left();
  EXPECT_TRUE(eventually([&] { return printed.count_ending(" let go: peer-disconnected") == 1; }));
  EXPECT_TRUE(eventually([&] { return link.phone().channel_closed(); }));
  EXPECT_TRUE(link.stop());
}

// A new offer replaces the phone's connection: the phone sees its old channel end, and one line
// says that the old channel was let go because it was replaced.
TEST(WebRtcPeerTest, PhoneSeesItsChannelEndWhenANewOfferReplacesIt) {
  ASSERT_GE(sodium_init(), 0);
  testing::TempDir dir;
  PrintedLines printed;
  testing::WebRtcLoopback link(dir / "share", dir / "trusted.json");
  ASSERT_TRUE(link.connect(60s));
  testing::WebRtcTestPhone returning;
  ASSERT_TRUE(link.connect(returning, 60s, /*announced=*/true));
  EXPECT_TRUE(eventually([&] { return link.phone().channel_closed(); }));
  EXPECT_TRUE(eventually([&] { return printed.count_ending(" let go: replaced") == 1; }));
  EXPECT_EQ(printed.count_ending(" let go: closed"), 0u);
  EXPECT_TRUE(returning.channel_open());
  EXPECT_TRUE(link.stop());
}

}  // namespace
}  // namespace calvenmoor
