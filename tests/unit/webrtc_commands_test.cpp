/*
 * Drives handle_webrtc_command the way the phone would over the internet link. A fixture makes
 * fresh keys, a state with one shared folder, and an outbound queue that stands for the data
 * channel. Each test hands in a message and runs the io_context until every task it started ends.
 * It then checks the printed lines and the sealed replies drained from the queue. The cases cover
 * refused pairing, command failures, listings, the rules that admit upload frames, download
 * framing and resumes, refused paths and the per-channel stream bound.
 */
#include "webrtc/commands.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "files/chunk_frame.hpp"
#include "files/command_protocol.hpp"
#include "files/transfer_bounds.hpp"
#include "files/transfer_registry.hpp"
#include "identity/pairing.hpp"
#include "wire/envelope.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"
#include "util/print.hpp"
#include "util/spawn.hpp"

namespace calvenmoor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

// One printed line and whether it went to the error output. The defaulted equality lets whole
// vectors of lines be compared with EXPECT_EQ and ElementsAre.
struct Line {
  bool to_stderr;
  std::string text;
  bool operator==(const Line&) const = default;
};

// A phone on the internet link, faked at the level of the command handler: its messages are
// handed to the handler, and what the handler queues for the data channel is collected.
class WebRtcCommandTest : public ::testing::Test {
 public:
  // Every run draws new random keys for this host and for the phone, so sodium_init must have
  // succeeded first. Clearing lines_ matters because one test calls SetUp again for each of its
  // cases.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    shared_ = dir_.make_dir("share");
    SecretKey secret{};
    randombytes_buf(secret.data(), secret.size());
    randombytes_buf(phone_secret_.data(), phone_secret_.size());
    phone_public_ = derive_public_key(phone_secret_);
    // The trusted-devices file lives in the temporary folder, and shared_ is the only shared root
    // unless a test changes shared_folders.
    state_ = make_test_state({.secret_key = secret, .trusted_file = dir_ / "trusted.json", .shared_folders = {shared_}});
    // The upload lanes are built on this io_context from the state's transfer registry and
    // uploads_. The same lanes go into every link that deliver makes, so frames of one transfer
    // share them across deliveries.
    lanes_ = channel_upload_lanes(io_.get_executor(), state_->transfers, uploads_);
    lines_.clear();
    // Each printed line is captured under lines_mutex_, the same lock lines() takes to copy them
    // out.
    set_print_observer([this](bool to_stderr, std::string_view text) {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back({to_stderr, std::string(text)});
    });
  }
  // The observer is removed before the fixture and its captured this go away. Emptying the
  // outbound slot drops the state's copy of the queue's sender.
  void TearDown() override {
    set_print_observer({});
    state_->webrtc_outbound->set(std::nullopt);
  }

  // With pin false the peer is associated but has no key in the peer map, which the "No pinned
  // public key" cases rely on.
  void associate(const std::string& id = "phone-1", bool pin = true) {
    state_->webrtc_peer_id.set(id);
    if (pin) state_->peers.write([&](PeerMap& peers) { peers[id] = phone_public_; });
  }
  // The queue holds up to 100 messages. Its sender goes into the state's outbound slot, where
  // deliver picks it up, and the receiver is kept for sent().
  void open_channel() {
    auto [sender, receiver] = MessageQueue::create(io_.get_executor(), 100);
    state_->webrtc_outbound->set(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  // Hands one message (a text message unless told) to the handler, as it came on the channel
  // that `open_channel` made (none: one whose queue is gone), and runs until it and every
  // download it started end.
  void deliver(std::string message, ChannelMessage::Kind kind = ChannelMessage::Kind::text) {
    // The link copies whatever sender the outbound slot holds at this moment. With no channel open
    // it gets a default MessageSender; the tests without a channel show that replies then go
    // nowhere while the listing or stream still runs. The callback counts how often the channel is
    // reported to have shown the pinned key.
    const WebRtcChannelLink link{state_->webrtc_outbound->copy().value_or(MessageSender{}), uploads_,
                                 [this] { ++keys_shown_; }, holds_key_, lanes_};
    // spawn_task prints any exception that escapes the handler. run returns only once no work is
    // left, downloads included, and restart lets the next deliver or sent use the same io_context.
    spawn_task(io_, handle_webrtc_command(ChannelMessage(kind, std::move(message)), state_, link), "WebRTC command");
    io_.run();
    io_.restart();
  }
  // Serializes the command compactly and seals it as the phone would, for this host's key unless
  // another key is given.
  void deliver_sealed(const Json& command, const PublicKey* sealing_key = nullptr) {
    deliver(seal(to_compact_text(command), sealing_key));
  }
  // The box key pairs the phone's secret with the recipient's public key. Giving another key makes
  // an envelope this host cannot open, which is the "Decryption failed" case. The result is
  // dereferenced unchecked, so sealing is expected to succeed.
  std::string seal(std::string_view plaintext, const PublicKey* sealing_key = nullptr) {
    auto key = box_key(phone_secret_, sealing_key ? *sealing_key : state_->public_key);
    return *seal_to_envelope_text(*key, plaintext);
  }
  // Replies are opened with the same phone-side key that seals commands, so only a reply sealed
  // between this host and the phone decrypts here. A reply that fails is flagged by EXPECT_TRUE
  // before the dereference.
  Json open(const ChannelMessage& message) {
    EXPECT_EQ(message.kind, ChannelMessage::Kind::text);
    auto envelope = EncryptedEnvelope::from_json(Json::parse(message.payload));
    auto key = box_key(phone_secret_, state_->public_key);
    auto plaintext = decrypt_message(*key, envelope->nonce, envelope->ciphertext);
    EXPECT_TRUE(plaintext);
    return Json::parse(*plaintext);
  }

  // Everything queued so far; the channel is closed afterwards.
  std::vector<ChannelMessage> sent() {
    std::vector<ChannelMessage> out;
    if (!receiver_) return out;
    // Dropping the state's sender lets receive return empty once the queued items are taken.
    // Without that the draining loop below would not end.
    state_->webrtc_outbound->set(std::nullopt);
    boost::asio::co_spawn(io_, [&]() -> boost::asio::awaitable<void> {
      while (auto item = co_await receiver_->receive()) out.push_back(std::move(*item));
    }, boost::asio::detached);
    io_.run();
    io_.restart();
    // After this, a second call returns nothing until open_channel runs again.
    receiver_.reset();
    return out;
  }
  std::vector<Line> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  boost::asio::io_context io_;
  TempDir dir_;
  fs::path shared_;
  // The phone's key pair; associate pins phone_public_, and seal and open use phone_secret_.
  SecretKey phone_secret_{};
  PublicKey phone_public_{};
  std::shared_ptr<CryptoState> state_;
  UploadOwner uploads_ = new_upload_owner();  // the data channel the messages come on
  std::shared_ptr<UploadLanes> lanes_;         // its uploads' lanes
  // Counts calls of the link's key-shown callback; one test resets it for each case.
  int keys_shown_ = 0;
  // The channel's peer has shown the pinned key, as the announced peer's channel has.
  std::shared_ptr<std::atomic<bool>> holds_key_ = std::make_shared<std::atomic<bool>>(true);
  // Empty until open_channel runs, and again after sent().
  std::optional<MessageQueue::Receiver> receiver_;
  std::mutex lines_mutex_;
  std::vector<Line> lines_;
};

// The expected error-output lines for the two failure paths: one for sealed commands, one for
// incoming upload chunks.
Line command_error(std::string text) { return {true, "Error handling WebRTC command: " + text}; }
Line chunk_error(std::string text) { return {true, "Error handling incoming WebRTC chunk: " + text}; }

// A HANDSHAKE arriving on this channel is refused with a fixed line, and nothing, not even an
// error reply, goes back.
TEST_F(WebRtcCommandTest, PairingAttemptIsRefusedWithoutReply) {
  associate();
  open_channel();
  deliver(R"({"type":"HANDSHAKE","deviceId":"x","publicKey":"y","otp":"z"})");
  EXPECT_THAT(lines(), ElementsAre(Line{true, std::string(kNonLocalPairingRejection)}));
  EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(WebRtcCommandTest, SealedCommandFailuresArePrintedNeverAnswered) {
  PublicKey stranger{};
  {
    SecretKey other{};
    randombytes_buf(other.data(), other.size());
    stranger = derive_public_key(other);
  }
  // message is a function, not a string, because SetUp runs again for each case and draws new
  // keys. The envelope must therefore be sealed after that SetUp, for the right key pair.
  struct Case {
    std::string name;
    bool associated;
    bool pinned;
    std::function<std::string(WebRtcCommandTest&)> message;
    std::vector<Line> expected;
  };
  const Json read_dir{{"action", "READ_DIR"}, {"path", ""}};
  // The last two cases decrypt and parse, yet print nothing and answer nothing: an unknown or
  // missing action is ignored.
  const std::vector<Case> cases = {
      {"no associated peer", false, false, [&](auto& t) { return t.seal(to_compact_text(read_dir)); },
       {command_error("No active WebRTC peer associated")}},
      {"nonce not a string", true, true, [](auto&) { return std::string(R"({"nonce":5,"ciphertext":"abc"})"); },
       {command_error("Missing nonce")}},
      {"ciphertext not a string", true, true, [](auto&) { return std::string(R"({"nonce":"abc","ciphertext":null})"); },
       {command_error("Missing ciphertext")}},
      {"peer without pinned key", true, false, [&](auto& t) { return t.seal(to_compact_text(read_dir)); },
       {command_error("No pinned public key for peer: phone-1")}},
      {"sealed for another key", true, true, [&](auto& t) { return t.seal(to_compact_text(read_dir), &stranger); },
       {command_error("Decryption failed")}},
      {"plaintext not UTF-8", true, true, [](auto& t) { return t.seal("\xff\xfe"); },
       {command_error("Invalid UTF8: invalid utf-8 sequence of 1 bytes from index 0")}},
      {"other action", true, true, [](auto& t) { return t.seal(R"({"action":"PING"})"); }, {}},
      {"no action", true, true, [](auto& t) { return t.seal(R"({"path":"/"})"); }, {}},
  };
  // Each case runs on a fresh fixture. SetUp and TearDown are called by hand, so associations,
  // keys and captured lines from one case cannot reach the next.
  for (const auto& c : cases) {
    SetUp();
    if (c.associated) associate("phone-1", c.pinned);
    open_channel();
    deliver(c.message(*this));
    EXPECT_EQ(lines(), c.expected) << c.name;
    EXPECT_THAT(sent(), IsEmpty()) << c.name;
    TearDown();
  }
}

// No channel is open. Only the prefix is checked, because the rest of the line is the JSON
// reader's own message.
TEST_F(WebRtcCommandTest, PlaintextThatIsNotJsonNamesTheReadersError) {
  associate();
  deliver(seal("not json"));
  auto printed = lines();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(printed[0].to_stderr);
  EXPECT_THAT(printed[0].text, ::testing::StartsWith("Error handling WebRTC command: Invalid JSON: "));
}

// An empty path lists the first shared root, as the printed line shows. "hello" gives the single
// entry its size of 5, and the reply also carries the shared-folder list and share_entire_pc.
TEST_F(WebRtcCommandTest, ReadDirIsAnsweredSealedOnTheCurrentChannel) {
  dir_.write_file("share/a.txt", "hello");
  associate();
  open_channel();
  deliver_sealed({{"action", "READ_DIR"}, {"path", ""}});
  EXPECT_THAT(lines(), ElementsAre(Line{false, "🔐 [WebRTC Decrypted] READ_DIR: '" + shared_.string() + "'"}));
  auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  Json reply = open(messages[0]);
  EXPECT_EQ(reply["status"], "SUCCESS");
  EXPECT_EQ(reply["shared_folders"], Json::array({shared_.string()}));
  EXPECT_EQ(reply["share_entire_pc"], false);
  ASSERT_EQ(reply["files"].size(), 1u);
  EXPECT_EQ(reply["files"][0]["name"], "a.txt");
  EXPECT_EQ(reply["files"][0]["size"], 5);
}

// Only a sealed command that opens with the pinned key shows that the channel's peer holds it.
TEST_F(WebRtcCommandTest, ChannelShowsThePinnedKeyOnlyByASealedCommandThatOpens) {
  associate();
  open_channel();
  SecretKey stranger_secret{};
  randombytes_buf(stranger_secret.data(), stranger_secret.size());
  const PublicKey stranger_key = derive_public_key(stranger_secret);
  struct Case {
    std::string name;
    std::string message;
    int shown;
  };
  // An unknown action still counts, since the envelope opened. An envelope sealed for another key,
  // one whose fields are not base64, and a six-byte upload frame count nothing.
  const std::vector<Case> cases = {
      {"opens", seal(R"({"action":"READ_DIR","path":""})"), 1},
      {"opens, unknown action", seal(R"({"action":"FORMAT_DISK"})"), 1},
      {"sealed for another key", seal(R"({"action":"READ_DIR","path":""})", &stranger_key), 0},
      {"envelope that is not base64", R"({"nonce":"?","ciphertext":"?"})", 0},
      {"upload frame", std::string("\0\0\0\2{}", 6), 0},
  };
  for (const auto& c : cases) {
    // The count is reset so each case sees only its own message; the channel stays the same across
    // all cases.
    keys_shown_ = 0;
    deliver(c.message);
    EXPECT_EQ(keys_shown_, c.shown) << c.name;
  }
}

// With no folder shared, even a listing of "/nowhere" is answered with an ERROR reply holding
// kNothingSharedText, and nothing is printed.
TEST_F(WebRtcCommandTest, ReadDirWithNothingSharedAnswersTheFailure) {
  state_->shared_folders.set({});
  associate();
  open_channel();
  deliver_sealed({{"action", "READ_DIR"}, {"path", "/nowhere"}});
  EXPECT_THAT(lines(), IsEmpty());
  auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(open(messages[0]), (Json{{"message", kNothingSharedText}, {"status", "ERROR"}}));
}

// Without a channel the listing still happens and is printed, and its reply is dropped without an
// error line.
TEST_F(WebRtcCommandTest, ReadDirWithoutDataChannelIsListedAndDropped) {
  associate();
  deliver_sealed({{"action", "READ_DIR"}, {"path", ""}});
  EXPECT_THAT(lines(), ElementsAre(Line{false, "🔐 [WebRTC Decrypted] READ_DIR: '" + shared_.string() + "'"}));
}

// The three steps show the order of checks on a message that is not a sealed command. Association
// comes first, then a pinned key, and only then the frame itself, where this short text fails as
// "Invalid chunk size".
TEST_F(WebRtcCommandTest, UploadFramesNeedAnAssociatedPinnedPeer) {
  open_channel();
  deliver(R"({"type":"PING"})");
  associate("phone-1", false);
  deliver(R"({"type":"PING"})");
  state_->peers.write([&](PeerMap& peers) { peers["phone-1"] = phone_public_; });
  deliver(R"({"type":"PING"})");
  EXPECT_THAT(lines(), ElementsAre(chunk_error("No active WebRTC peer associated"),
                                   chunk_error("No pinned public key for peer: phone-1"),
                                   chunk_error("Invalid chunk size")));
  EXPECT_THAT(sent(), IsEmpty());
}

// A channel that another device in the room may have opened writes no upload frame until a
// sealed command of it has opened with the pinned key.
TEST_F(WebRtcCommandTest, UploadFramesWaitForTheChannelToShowThePinnedKey) {
  associate();
  // holds_key_ false stands for a channel that has not yet proven it holds the pinned key. Its
  // first frame is refused and no file is created.
  holds_key_->store(false);
  auto frame = [&](const std::string& name) {
    Json header{{"transferId", name}, {"fileName", name}, {"fileSize", 3}, {"chunkIndex", 0},
                {"totalChunks", 1}, {"destinationFolder", shared_.string()}};
    return build_chunk_frame(to_compact_text(header), "abc");
  };
  deliver(frame("early.bin"));
  EXPECT_THAT(lines(), ElementsAre(chunk_error("this channel has not shown the pinned key of the associated peer")));
  EXPECT_FALSE(std::filesystem::exists(shared_ / "early.bin"));
  // A sealed command that opens with the pinned key is enough to admit later frames on this link.
  // No channel is open, so its reply is dropped.
  deliver_sealed({{"action", "READ_DIR"}, {"path", ""}});
  deliver(frame("later.bin"));
  EXPECT_EQ(testing::read_file(shared_ / "later.bin"), "abc");
}

// A message is routed by what it holds, whichever kind the channel gave it: a sealed command
// that came as a binary message is still a command, an upload frame that came as text is still
// an upload frame.
TEST_F(WebRtcCommandTest, MessagesAreRoutedByContentWhateverTheirKind) {
  associate();
  const Line read_dir{false, "🔐 [WebRTC Decrypted] READ_DIR: '" + shared_.string() + "'"};
  for (auto kind : {ChannelMessage::Kind::text, ChannelMessage::Kind::binary}) {
    // Each kind carries both an upload frame and a sealed command, and each kind gets its own file
    // name, so each read sees only that kind's upload.
    const std::string name = kind == ChannelMessage::Kind::text ? "as-text.bin" : "as-binary.bin";
    Json header{{"transferId", name}, {"fileName", name}, {"fileSize", 3}, {"chunkIndex", 0},
                {"totalChunks", 1}, {"destinationFolder", shared_.string()}};
    deliver(build_chunk_frame(to_compact_text(header), "abc"), kind);
    EXPECT_EQ(testing::read_file(shared_ / name), "abc") << name;
    // Counting the READ_DIR line before and after shows that this delivery's command was handled,
    // whatever lines came earlier.
    const auto before = std::ranges::count(lines(), read_dir);
    deliver(seal(R"({"action":"READ_DIR","path":""})"), kind);
    EXPECT_EQ(std::ranges::count(lines(), read_dir), before + 1) << name;
  }
}

// Two frames of one transfer, indices 0 and 1 of a 6-byte file, are delivered one after the other,
// each run to its end. The file holds "abcdef" only if chunk 1 was appended after chunk 0.
TEST_F(WebRtcCommandTest, UploadChunksAreWrittenInOrder) {
  associate();
  auto frame = [&](std::uint64_t index, std::string_view payload) {
    Json header{{"transferId", "t1"}, {"fileName", "up.bin"}, {"fileSize", 6}, {"chunkIndex", index},
                {"totalChunks", 2}, {"destinationFolder", shared_.string()}};
    return build_chunk_frame(to_compact_text(header), payload);
  };
  deliver(frame(0, "abc"));
  deliver(frame(1, "def"));
  EXPECT_EQ(testing::read_file(shared_ / "up.bin"), "abcdef");
}

// --- downloads ---

struct Frame {
  Json header;
  std::string payload;
};

// Download chunks go out as binary frames made of a header and a payload. The header is parsed as
// JSON so whole headers can be compared.
Frame parse_frame(const ChannelMessage& message) {
  EXPECT_EQ(message.kind, ChannelMessage::Kind::binary);
  auto parts = split_chunk_frame(message.payload);
  EXPECT_TRUE(parts);
  return {Json::parse(parts->header), std::string(parts->payload)};
}

// Fills size bytes with (i*7 + i/4096) mod 256. The i*7 part repeats every 256 bytes, and the
// i/4096 term shifts it in each 4096-byte block: byte 0 is 0 but byte 4096 is 1. So a chunk taken
// from a wrong offset fails to match.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return out;
}

// An empty file gets FILE_START with totalSize 0 and totalChunks 1, then one frame with an empty
// payload. The resume offset of 99, past the end, still yields that same announcement and frame.
TEST_F(WebRtcCommandTest, DownloadOfEmptyFileAnnouncesItAndSendsOneEmptyFrame) {
  dir_.write_file("share/empty.txt");
  associate();
  open_channel();
  deliver_sealed({{"action", "DOWNLOAD_FILE"}, {"path", "empty.txt"}, {"resume_offset", 99}});
  auto messages = sent();
  ASSERT_EQ(messages.size(), 2u);
  Json start = open(messages[0]);
  EXPECT_EQ(start["type"], "FILE_START");
  EXPECT_EQ(start["fileName"], "empty.txt");
  EXPECT_EQ(start["totalSize"], 0);
  EXPECT_EQ(start["totalChunks"], 1);
  const std::string id = start["transferId"];
  // The transfer id is generated, so only its length of 16 is checked, and later checks reuse it.
  EXPECT_EQ(id.size(), 16u);
  Frame frame = parse_frame(messages[1]);
  EXPECT_EQ(frame.header, (Json{{"chunkIndex", 0}, {"fileName", "empty.txt"}, {"fileSize", 0}, {"totalChunks", 1},
                                {"transferId", id}}));
  EXPECT_EQ(frame.payload, "");
  EXPECT_THAT(lines(), ElementsAre(Line{false, "🔐 [WebRTC Decrypted] DOWNLOAD_FILE: '" + (shared_ / "empty.txt").string() + "'"},
                                   Line{false, "📤 Completed WebRTC stream of 'empty.txt' (id=" + id + ")"}));
}

// The file sizes are chosen around STREAM_CHUNK_SIZE: one file is exactly one chunk, the
// 1,200,000-byte file makes three chunks, and the 100-byte file makes one.
TEST_F(WebRtcCommandTest, DownloadChunksFollowTheFileExactly) {
  const std::string exact = pattern(STREAM_CHUNK_SIZE);
  const std::string larger = pattern(1'200'000);
  dir_.write_file("share/exact.bin", exact);
  dir_.write_file("share/large.bin", larger);
  dir_.write_file("share/small.bin", pattern(100));
  associate();

  struct Case {
    std::string name;
    Json command;
    bool file_start;
    std::vector<std::pair<std::uint64_t, std::string>> frames;  // index, payload
    std::uint64_t total_chunks;
  };
  // RESUME_STREAM sends no FILE_START. Its first frame starts exactly at resume_offset, not at a
  // chunk boundary, while keeping the whole file's chunk index and count. Resuming 1,200,000 bytes
  // at 600,000 sends index 1 from byte 600,000 and then index 2 with the rest. Past the end
  // nothing is sent; at the very end of a file one empty frame goes out.
  const std::vector<Case> cases = {
      {"exactly one chunk", {{"action", "DOWNLOAD_FILE"}, {"path", "exact.bin"}}, true, {{0, exact}}, 1},
      {"resume in the second chunk",
       {{"action", "RESUME_STREAM"}, {"path", "large.bin"}, {"file_id", "F1"}, {"resume_offset", 600'000}},
       false,
       {{1, larger.substr(600'000, STREAM_CHUNK_SIZE)}, {2, larger.substr(600'000 + STREAM_CHUNK_SIZE)}},
       3},
      {"resume past the end", {{"action", "RESUME_STREAM"}, {"path", "large.bin"}, {"resume_offset", 5'000'000}},
       false, {}, 3},
      {"resume at the end of a small file",
       {{"action", "RESUME_STREAM"}, {"path", "small.bin"}, {"resume_offset", 100}}, false, {{0, ""}}, 1},
  };
  for (const auto& c : cases) {
    open_channel();
    deliver_sealed(c.command);
    auto messages = sent();
    ASSERT_EQ(messages.size(), c.frames.size() + (c.file_start ? 1 : 0)) << c.name;
    std::size_t next = 0;
    if (c.file_start) {
      EXPECT_EQ(open(messages[next++])["type"], "FILE_START") << c.name;
    }
    for (const auto& [index, payload] : c.frames) {
      Frame frame = parse_frame(messages[next++]);
      EXPECT_EQ(frame.header["chunkIndex"], index) << c.name;
      EXPECT_EQ(frame.header["totalChunks"], c.total_chunks) << c.name;
      EXPECT_TRUE(frame.payload == payload) << c.name << " chunk " << index;
      // A resume has no FILE_START to announce an id, so its frames carry file_id or, without one,
      // kFallbackTransferId.
      if (!c.file_start) {
        EXPECT_EQ(frame.header["transferId"], c.command.value("file_id", std::string(kFallbackTransferId))) << c.name;
      }
    }
    // Every case, even the one that sends no frame, ends with a completion line.
    EXPECT_THAT(lines().back().text, ::testing::StartsWith("📤 Completed WebRTC stream of ")) << c.name;
  }
}

// With no channel the stream still runs through the whole 1,200,000-byte file and reports
// completion under the given file_id.
TEST_F(WebRtcCommandTest, DownloadWithoutDataChannelReadsToTheEnd) {
  dir_.write_file("share/large.bin", pattern(1'200'000));
  associate();
  deliver_sealed({{"action", "RESUME_STREAM"}, {"path", "large.bin"}, {"file_id", "F2"}});
  EXPECT_EQ(lines().back(), (Line{false, "📤 Completed WebRTC stream of 'large.bin' (id=F2)"}));
}

// An absolute path outside every share, and a relative one that climbs out of the share by "..",
// are both refused silently: no line is printed and nothing is sent.
TEST_F(WebRtcCommandTest, RefusedOrMissingDownloads) {
  TempDir outside;
  outside.write_file("secret.txt", "no");
  associate();
  open_channel();
  deliver_sealed({{"action", "DOWNLOAD_FILE"}, {"path", (outside / "secret.txt").string()}});
  deliver_sealed({{"action", "DOWNLOAD_FILE"}, {"path", "../../" + outside.path().filename().string() + "/secret.txt"}});
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_THAT(sent(), IsEmpty());
}

// A shared root that holds the program's data folder: nothing in it is listed, downloaded or
// replaced, directly or through a link.
TEST_F(WebRtcCommandTest, ProgramDataFolderIsRefusedInsideASharedRoot) {
  testing::ScopedEnv env;
  // XDG_DATA_HOME points into the temporary folder, so the program's data folder lies inside dir_.
  // dir_ is made the second shared root below, and shared_ gets a link to the data folder.
  env.set("XDG_DATA_HOME", (dir_ / "data").string());
  const fs::path data = dir_.make_dir("data/Calvenmoor");
  const fs::path config = dir_.write_file("data/Calvenmoor/config.json", R"({"secret_key_b64":"k"})");
  fs::create_directory_symlink(data, shared_ / "data-link");
  state_->shared_folders.set({shared_, dir_.path()});
  associate();

  // Whether named by its full path or through the link, the data folder is never listed.
  for (const std::string& path : {data.string(), std::string("data-link")}) {
    open_channel();
    deliver_sealed({{"action", "READ_DIR"}, {"path", path}});
    auto messages = sent();
    ASSERT_EQ(messages.size(), 1u) << path;
    Json reply = open(messages[0]);
    ASSERT_EQ(reply["files"].size(), 1u) << path;  // refused: the first root is listed instead
    EXPECT_EQ(reply["files"][0]["name"], "data-link") << path;
  }

  // Lines printed so far are set aside, so the check below sees exactly the three upload refusals.
  // The four download attempts on the data folder print nothing and send nothing.
  const auto before = lines().size();
  open_channel();
  for (const std::string& path : {config.string(), std::string("data-link/config.json")}) {
    deliver_sealed({{"action", "DOWNLOAD_FILE"}, {"path", path}});
    deliver_sealed({{"action", "RESUME_STREAM"}, {"path", path}, {"file_id", "f"}});
  }
  // The destinations are the data folder itself, the same folder reached through the link, and a
  // folder not yet made beneath it.
  auto upload = [&](const std::string& name, const fs::path& folder) {
    Json header{{"transferId", "t-" + name}, {"fileName", name}, {"fileSize", 2}, {"chunkIndex", 0},
                {"totalChunks", 1}, {"destinationFolder", folder.string()}};
    deliver(build_chunk_frame(to_compact_text(header), "{}"));
  };
  upload("config.json", data);
  upload("config.json", shared_ / "data-link");
  upload("trusted_devices.json", data / "new");
  EXPECT_THAT(sent(), IsEmpty());
  const Line refused = chunk_error("Unauthorized destination folder");
  const auto printed = lines();
  EXPECT_THAT(std::vector<Line>(printed.begin() + static_cast<std::ptrdiff_t>(before), printed.end()),
              ElementsAre(refused, refused, refused));
  EXPECT_EQ(testing::read_file(config), R"({"secret_key_b64":"k"})");
  EXPECT_FALSE(fs::exists(data / "new"));
}

// Folders, FIFOs and devices pass the access rule but are refused once opened, before
// anything goes out; opening a FIFO never waits for a writer.
TEST_F(WebRtcCommandTest, DownloadOfWhatIsNotARegularFileSendsNothing) {
  dir_.make_dir("share/folder");
  ASSERT_EQ(::mkfifo((shared_ / "fifo").c_str(), 0600), 0);
  // Sharing /dev lets /dev/null pass the access rule, so only the regular-file check can refuse
  // it.
  state_->shared_folders.set({shared_, "/dev"});
  associate();
  open_channel();
  const std::vector<std::string> paths = {"folder", "/dev/null", "fifo"};
  for (const std::string& path : paths) {
    deliver_sealed({{"action", "DOWNLOAD_FILE"}, {"path", path}});
    deliver_sealed({{"action", "RESUME_STREAM"}, {"path", path}, {"file_id", "r"}});
  }
  // Each deliver runs until all its work ends, so these twenty FIFO downloads return only if
  // opening the FIFO does not wait.
  for (int i = 0; i < 20; ++i) deliver_sealed({{"action", "DOWNLOAD_FILE"}, {"path", "fifo"}});
  EXPECT_THAT(sent(), IsEmpty());
  // Three paths times two actions give 6 refusals, plus the 20 extra FIFO downloads, 26 in all.
  // Each refusal goes to standard output, not the error output.
  const auto refused = std::ranges::count(lines(), Line{false, "Failed to open file for WebRTC streaming: Not a regular file"});
  EXPECT_EQ(refused, 26);

  // A listing that is still answered after all this shows the handler was left able to work.
  open_channel();
  deliver_sealed({{"action", "READ_DIR"}, {"path", ""}});
  auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(open(messages[0])["status"], "SUCCESS");
}

// The data channel holds the same stream bound as a LAN connection: with the channel's queue
// full, a few streams run, more wait, and the requests past those are refused with a line.
TEST_F(WebRtcCommandTest, StreamsOfOneChannelAreBounded) {
  associate();
  // The queue holds one message and nothing drains it, so the running streams fill it and stay
  // blocked. Downloads go ahead even with holds_key false and no key callback.
  auto [sender, receiver] = MessageQueue::create(io_.get_executor(), 1);
  const WebRtcChannelLink link{std::move(sender), uploads_, {}, std::make_shared<std::atomic<bool>>(false), lanes_};
  receiver_.emplace(std::move(receiver));
  dir_.write_file("share/big.bin", std::string(3 * STREAM_CHUNK_SIZE, 'b'));
  constexpr std::size_t kRefused = 2;
  // The requests exceed running plus waiting streams by exactly kRefused, so exactly two must be
  // refused.
  const std::size_t requests = STREAMS_RUNNING_PER_CONNECTION + STREAMS_WAITING_PER_CONNECTION + kRefused;
  for (std::size_t i = 0; i < requests; ++i) {
    auto command = ChannelMessage::text(seal(R"({"action":"DOWNLOAD_FILE","path":"big.bin"})"));
    // Every handler is spawned before any of them runs, so they all reach the bound together.
    spawn_task(io_, handle_webrtc_command(std::move(command), state_, link), "WebRTC command");
  }
  const Line refused{false, "Download of '" + (shared_ / "big.bin").string() +
                                "' refused: too many downloads on this connection"};
  // eventually retries, polling the io_context each time, until exactly two refusal lines have
  // been printed.
  EXPECT_TRUE(testing::eventually([&] {
    io_.restart();
    io_.poll();
    return std::ranges::count(lines(), refused) == static_cast<long>(kRefused);
  }));
  receiver_.reset();  // the channel goes; every stream that ran or waited ends
  io_.restart();
  io_.run();
  const auto completed = std::ranges::count_if(
      lines(), [](const Line& line) { return line.text.starts_with("📤 Completed WebRTC stream of 'big.bin'"); });
  // Every stream that ran or waited ends with a completion line once the channel is gone, so the
  // count equals requests minus the two refused.
  EXPECT_EQ(completed, static_cast<long>(requests - kRefused));
}

}  // namespace
}  // namespace calvenmoor
