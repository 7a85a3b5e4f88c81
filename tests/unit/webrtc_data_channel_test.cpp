/*
 * Tests the data-channel layer against a fake channel. frame_text_item cuts text into CHUNK_START,
 * CHUNK_DATA and CHUNK_END messages, and run_data_channel_sender moves queued items onto a channel
 * once it is open and its buffer has room. on_data_channel wires each new channel into the shared
 * state. It gives the push slot to an announced channel, or to an unannounced one only after a
 * sealed command opens with the pinned key. It lets an ended channel go with one printed line,
 * closing its queue and connection and dropping its unfinished uploads.
 */
#include "webrtc/data_channel.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "files/chunk_frame.hpp"
#include "files/transfer_registry.hpp"
#include "identity/keys.hpp"
#include "wire/envelope.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"
#include "util/print.hpp"
#include "util/runtime.hpp"
#include "util/spawn.hpp"

namespace calvenmoor {
namespace {

using testing::eventually;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Helpers for the expected framing messages; the literal cases below show the exact text they
// stand for on small inputs.
std::string chunk_data(std::string_view payload) { return to_compact_text(Json{{"payload", payload}, {"type", "CHUNK_DATA"}}); }
std::string chunk_start(std::size_t total) { return to_compact_text(Json{{"total", total}, {"type", "CHUNK_START"}}); }
const std::string kChunkEnd = R"({"type":"CHUNK_END"})";

TEST(DataChannelFraming, TextItemsBecomeStartPiecesEnd) {
  // The text is 16,002 bytes, cut into 16,000-byte pieces, so the total is 2 and the cut falls
  // between the two bytes of one character.
  const std::string cut_char = std::string(15999, 'a') + "\xc3\xa9" + "b";  // "é" split at 16000
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> expected;
  };
  // The piece count is the byte length divided by 16,000, rounded up: 16,000 bytes make one piece,
  // and 16,001 make two, the second holding one byte. Empty text makes a START of 0 followed
  // directly by END. Where a piece ends inside a character, the expected payloads are empty rather
  // than the split bytes.
  const std::vector<Case> cases = {
      {"empty", "", {R"({"total":0,"type":"CHUNK_START"})", kChunkEnd}},
      {"short", "hi", {R"({"total":1,"type":"CHUNK_START"})", R"({"payload":"hi","type":"CHUNK_DATA"})", kChunkEnd}},
      {"escaped", "a\"b\\", {chunk_start(1), R"({"payload":"a\"b\\","type":"CHUNK_DATA"})", kChunkEnd}},
      {"exactly one piece", std::string(16000, 'x'), {chunk_start(1), chunk_data(std::string(16000, 'x')), kChunkEnd}},
      {"one byte over",
       std::string(16001, 'x'),
       {chunk_start(2), chunk_data(std::string(16000, 'x')), chunk_data("x"), kChunkEnd}},
      {"cut inside a character", cut_char, {chunk_start(2), chunk_data(""), chunk_data(""), kChunkEnd}},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_text_item(c.text), c.expected) << c.name;
}

// A data channel whose state, buffered amount and incoming messages the test sets, and which
// records what is sent on it.
class FakeChannel : public DataChannel {
 public:
  // The inbound queue holds 16 messages; deliver writes to it and receive reads from it, so a test
  // can act as the phone.
  FakeChannel(boost::asio::any_io_executor executor, std::string label, std::uint16_t id)
      : label_(std::move(label)), id_(id) {
    auto [sender, receiver] = MessageQueue::create(executor, 16);
    inbound_ = std::move(sender);
    inbound_receiver_.emplace(std::move(receiver));
  }
  std::string label() const override { return label_; }
  std::uint16_t id() const override { return id_; }
  // The atomics let the test thread change the state and buffered amount while the code under test
  // reads them on the runtime.
  DataChannelState ready_state() const override { return state.load(); }
  std::uint64_t buffered_amount() const override { return buffered.load(); }
  bool send_text(std::string_view text) override { return record(ChannelMessage::text(std::string(text))); }
  bool send_binary(std::string_view bytes) override { return record(ChannelMessage::binary(std::string(bytes))); }
  boost::asio::awaitable<std::optional<ChannelMessage>> receive() override { return inbound_receiver_->receive(); }
  // Closing also closes the inbox, so a pending receive ends.
  void close() override {
    state = DataChannelState::closed;
    inbound_receiver_->close();
  }
  // connection_closed records that the whole connection was asked to stop, which lets tests tell
  // it apart from a plain channel close.
  void close_with_connection() override {
    connection_closed = true;
    close();
  }
  // A failed peer connection counts as ended whatever the channel state says. why_ended then
  // reports "failed", the reason that shows up in the let-go line.
  bool has_ended() const override { return failed.load() || DataChannel::has_ended(); }
  std::string why_ended() const override { return failed.load() ? "failed" : "closed"; }

  // What the phone sends (a text message unless told); the inbound side closes with `hang_up`.
  boost::asio::awaitable<bool> deliver(std::string message, ChannelMessage::Kind kind = ChannelMessage::Kind::text) {
    // Returns whether the inbound queue took the message.
    return inbound_.send(ChannelMessage(kind, std::move(message)));
  }
  // Dropping the only inbound sender ends the inbox; this is how the phone closing the channel is
  // acted out.
  void hang_up() { inbound_ = {}; }

  std::vector<ChannelMessage> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> sent_payloads() {
    std::vector<std::string> out;
    for (auto& message : sent()) out.push_back(message.payload);
    return out;
  }

  std::atomic<DataChannelState> state{DataChannelState::connecting};
  std::atomic<std::uint64_t> buffered{0};
  std::atomic<bool> connection_closed{false};
  std::atomic<bool> failed{false};  // its peer connection failed

 private:
  // Anything sent while the channel is not open is dropped and reported as not sent. The rest is
  // recorded under the mutex, because sent() copies it from the test thread.
  bool record(ChannelMessage message) {
    if (state.load() != DataChannelState::open) return false;
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(message));
    return true;
  }
  std::string label_;
  std::uint16_t id_;
  std::mutex mutex_;
  std::vector<ChannelMessage> sent_;
  MessageSender inbound_;
  std::optional<MessageQueue::Receiver> inbound_receiver_;
};

// The runtime's executor runs every task away from the test thread, so tests wait on futures or
// poll with eventually. The whole temporary folder is the one shared root.
class DataChannelSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    auto runtime = ProgramRuntime::create(2);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    SecretKey secret{};
    randombytes_buf(secret.data(), secret.size());
    state_ = make_test_state(
        {.secret_key = secret, .trusted_file = dir_ / "trusted.json", .shared_folders = {dir_.path()}});
    set_print_observer([this](bool to_stderr, std::string_view text) {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back((to_stderr ? "E " : "O ") + std::string(text));
    });
  }
  // The runtime goes last, after the print observer is removed, the push slot is emptied and the
  // fake channels are released.
  void TearDown() override {
    set_print_observer({});
    state_->webrtc_outbound->set(std::nullopt);
    channels_.clear();
    runtime_.reset();
  }

  // Channels are kept in channels_ so they stay alive for the whole test.
  std::shared_ptr<FakeChannel> channel(std::string label = "files", std::uint16_t id = 1) {
    auto out = std::make_shared<FakeChannel>(runtime_->executor(), std::move(label), id);
    channels_.push_back(out);
    return out;
  }
  // Runs one awaitable on the runtime and waits for it.
  template <typename T>
  T await(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_->executor(), std::move(task), boost::asio::use_future).get();
  }
  bool send(const MessageSender& sender, ChannelMessage message) { return await(sender.send(std::move(message))); }
  // "phone-1", associated and pinned; its secret key.
  SecretKey pair_phone() {
    SecretKey phone_secret{};
    randombytes_buf(phone_secret.data(), phone_secret.size());
    state_->webrtc_peer_id.set("phone-1");
    state_->peers.write([&](PeerMap& peers) { peers["phone-1"] = derive_public_key(phone_secret); });
    return phone_secret;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  testing::TempDir dir_;
  std::unique_ptr<ProgramRuntime> runtime_;
  std::shared_ptr<CryptoState> state_;
  // Shared by every channel of a test. In these tests, a peer_announced call before
  // on_data_channel is what gives the new channel the push slot at once.
  std::shared_ptr<ChannelRoster> roster_ = std::make_shared<ChannelRoster>();
  std::vector<std::shared_ptr<FakeChannel>> channels_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// Three items go in before the channel opens, and nothing leaves for 200 ms. Once it opens, a text
// item becomes START, DATA and END, and the empty text becomes a START of 0 and END. The binary
// item goes out unchanged, and all six messages keep queue order.
TEST_F(DataChannelSenderTest, ItemsQueuedBeforeOpenGoOutInOrderOnceOpen) {
  auto fake = channel();
  auto [sender, receiver] = MessageQueue::create(runtime_->executor(), WEBRTC_OUTBOUND_CAPACITY);
  spawn_task(runtime_->executor(), run_data_channel_sender(fake, std::move(receiver)), "data channel sender");
  ASSERT_TRUE(send(sender, ChannelMessage::text("one")));
  ASSERT_TRUE(send(sender, ChannelMessage::binary(std::string("\0\1\2", 3))));
  ASSERT_TRUE(send(sender, ChannelMessage::text("")));
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(fake->sent(), IsEmpty());
  fake->state = DataChannelState::open;
  ASSERT_TRUE(eventually([&] { return fake->sent().size() == 6; }));
  auto sent = fake->sent();
  EXPECT_EQ(fake->sent_payloads(), (std::vector<std::string>{chunk_start(1), chunk_data("one"), kChunkEnd,
                                                             std::string("\0\1\2", 3), chunk_start(0), kChunkEnd}));
  EXPECT_EQ(sent[3].kind, ChannelMessage::Kind::binary);
  EXPECT_EQ(sent[0].kind, ChannelMessage::Kind::text);
}

// The buffer starts one byte over DC_BUFFERED_LIMIT, so the item waits. The 2 MiB binary then goes
// out as one message, not cut into pieces.
TEST_F(DataChannelSenderTest, LargeBinaryWaitsForTheBufferAndGoesOutWhole) {
  auto fake = channel();
  fake->state = DataChannelState::open;
  fake->buffered = DC_BUFFERED_LIMIT + 1;
  auto [sender, receiver] = MessageQueue::create(runtime_->executor(), WEBRTC_OUTBOUND_CAPACITY);
  spawn_task(runtime_->executor(), run_data_channel_sender(fake, std::move(receiver)), "data channel sender");
  const std::string big(2 * 1024 * 1024 + 17, 'z');
  ASSERT_TRUE(send(sender, ChannelMessage::binary(big)));
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(fake->sent(), IsEmpty());
  fake->buffered = DC_BUFFERED_LIMIT;  // at the limit is room enough
  ASSERT_TRUE(eventually([&] { return fake->sent().size() == 1; }));
  EXPECT_TRUE(fake->sent()[0].payload == big);
}

// The item waiting for the channel to open and the one waiting for buffer room are both dropped
// once the channel is closed.
TEST_F(DataChannelSenderTest, ChannelThatClosesDropsItsItemsAndTheTaskEndsWithItsSenders) {
  auto fake = channel();
  fake->buffered = DC_BUFFERED_LIMIT * 4;
  auto [sender, receiver] = MessageQueue::create(runtime_->executor(), WEBRTC_OUTBOUND_CAPACITY);
  std::atomic<bool> ended{false};
  boost::asio::co_spawn(runtime_->executor(), run_data_channel_sender(fake, std::move(receiver)),
                        [&](std::exception_ptr) { ended = true; });
  ASSERT_TRUE(send(sender, ChannelMessage::text("waits for open")));
  fake->state = DataChannelState::closed;
  ASSERT_TRUE(send(sender, ChannelMessage::binary("waits for room")));
  // The task holds the receiver, so dropping this last sender is what lets it end.
  sender = {};
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_THAT(fake->sent(), IsEmpty());
}

// Each channel announced by the server takes the push slot; the one it replaces ends, and a
// producer that still holds its queue reaches no channel.
TEST_F(DataChannelSenderTest, NewChannelTakesTheSlotAndTheOldOneEnds) {
  auto first = channel("files", 1);
  first->state = DataChannelState::open;
  roster_->peer_announced();
  on_data_channel(first, state_, roster_, runtime_->executor());
  auto old_sender = state_->webrtc_outbound->copy();
  ASSERT_TRUE(old_sender);

  auto second = channel("files", 3);
  second->state = DataChannelState::open;
  roster_->peer_announced();
  on_data_channel(second, state_, roster_, runtime_->executor());
  auto new_sender = state_->webrtc_outbound->copy();
  ASSERT_TRUE(new_sender);
  // The slot now holds a different queue. The old sender is refused, so a producer that kept it
  // reaches no channel.
  EXPECT_FALSE(new_sender->same_queue(*old_sender));

  EXPECT_FALSE(send(*old_sender, ChannelMessage::binary("late")));
  ASSERT_TRUE(send(*new_sender, ChannelMessage::binary("fresh")));
  ASSERT_TRUE(eventually([&] { return second->sent().size() == 1; }));
  EXPECT_THAT(first->sent(), IsEmpty());
  EXPECT_EQ(first->state.load(), DataChannelState::closed);
  EXPECT_FALSE(first->connection_closed.load());  // a new offer closes a replaced connection
  EXPECT_EQ(second->sent_payloads(), std::vector<std::string>{"fresh"});
  // The first channel's let-go line follows both New lines and gives "replaced" as the reason.
  EXPECT_THAT(lines(), ElementsAre("O New DataChannel files 1", "O New DataChannel files 3",
                                   "O DataChannel files 1 let go: replaced"));
}

// A channel that opens without a fresh announcement gets no push until one of its sealed
// commands opens with the pinned key.
TEST_F(DataChannelSenderTest, UnannouncedChannelIsAdmittedToPushesOnlyByThePinnedKey) {
  const SecretKey phone_secret = pair_phone();
  roster_->peer_announced();
  auto paired = channel("files", 1);
  paired->state = DataChannelState::open;
  on_data_channel(paired, state_, roster_, runtime_->executor());
  ASSERT_TRUE(state_->webrtc_outbound->copy());

  // The stranger opens without an announcement. Its arrival empties the push slot, and the paired
  // channel is let go, which is the fourth line awaited below.
  auto stranger = channel("files", 2);
  stranger->state = DataChannelState::open;
  on_data_channel(stranger, state_, roster_, runtime_->executor());
  EXPECT_FALSE(state_->webrtc_outbound->copy());
  SecretKey stranger_secret{};
  randombytes_buf(stranger_secret.data(), stranger_secret.size());
  // Sealed with a key that does not match the pinned one, the command fails to decrypt, and the
  // slot stays empty.
  auto stranger_key = box_key(stranger_secret, state_->public_key);
  ASSERT_TRUE(await(stranger->deliver(*seal_to_envelope_text(*stranger_key, R"({"action":"READ_DIR","path":""})"))));
  ASSERT_TRUE(eventually([&] { return lines().size() == 4; }));  // with the paired channel's end
  EXPECT_EQ(lines().back(), "E Error handling WebRTC command: Decryption failed");
  EXPECT_FALSE(state_->webrtc_outbound->copy());

  // The paired phone comes back by a second offer, unannounced, and shows its key.
  auto returning = channel("files", 3);
  returning->state = DataChannelState::open;
  on_data_channel(returning, state_, roster_, runtime_->executor());
  EXPECT_FALSE(state_->webrtc_outbound->copy());
  auto phone_key = box_key(phone_secret, state_->public_key);
  ASSERT_TRUE(await(returning->deliver(*seal_to_envelope_text(*phone_key, R"({"action":"READ_DIR","path":""})"))));
  // Once the phone's sealed command opens, the returning channel gets the slot, and the push lands
  // on it, never on the stranger.
  ASSERT_TRUE(eventually([&] { return state_->webrtc_outbound->copy().has_value(); }));
  ASSERT_TRUE(send(*state_->webrtc_outbound->copy(), ChannelMessage::binary("push")));
  // The READ_DIR reply, listed on the blocking pool, may come before the push or after it.
  ASSERT_TRUE(eventually([&] {
    return std::ranges::any_of(returning->sent(), [](const auto& message) { return message.payload == "push"; });
  }));
  EXPECT_THAT(stranger->sent(), IsEmpty());
}

// A phone that stops taking data (nothing drains its buffer) is let go: the channel and its
// connection close, its queue closes for every producer, and its unfinished uploads go.
TEST_F(DataChannelSenderTest, StalledChannelIsClosedWithItsQueueAndUploads) {
  pair_phone();
  roster_->peer_announced();
  auto fake = channel();
  fake->state = DataChannelState::open;
  // The last argument, 300 ms here, is how long the channel may take no data before it is let go.
  on_data_channel(fake, state_, roster_, runtime_->executor(), 300ms);
  auto sender = state_->webrtc_outbound->copy();
  ASSERT_TRUE(sender);
  Json header{{"transferId", "t1"},  {"fileName", "up.bin"}, {"fileSize", 10},
              {"chunkIndex", 0},     {"totalChunks", 2},     {"destinationFolder", dir_.path().string()}};
  ASSERT_TRUE(await(fake->deliver(build_chunk_frame(to_compact_text(header), "first"))));
  // The upload must be registered before the stall, so that the later check shows the stall is
  // what removed it.
  ASSERT_TRUE(eventually([&] { return !await(active_transfer_list(*state_->transfers)).empty(); }));

  // A buffer at twice the limit with an item queued never drains. After 300 ms the connection is
  // closed, sends are refused and the upload is gone.
  fake->buffered = DC_BUFFERED_LIMIT * 2;
  ASSERT_TRUE(send(*sender, ChannelMessage::binary("waits for ever")));
  ASSERT_TRUE(eventually([&] { return fake->connection_closed.load(); }));
  EXPECT_TRUE(eventually([&] { return !send(*sender, ChannelMessage::binary("after")); }));
  EXPECT_TRUE(eventually([&] { return await(active_transfer_list(*state_->transfers)).empty(); }));
  EXPECT_THAT(fake->sent(), IsEmpty());
}

// GStreamer reports a closed channel whose inbox stays open while data was buffered: the
// channel still ends, and so do the downloads that feed its queue.
TEST_F(DataChannelSenderTest, ChannelThatClosesWithDataBufferedEnds) {
  roster_->peer_announced();
  auto fake = channel();
  fake->state = DataChannelState::open;
  on_data_channel(fake, state_, roster_, runtime_->executor());
  auto sender = state_->webrtc_outbound->copy();
  ASSERT_TRUE(sender);
  // Buffered data and a closed state come together here. The channel must still end, closing its
  // queue and its connection.
  fake->buffered = DC_BUFFERED_LIMIT * 2;
  fake->state = DataChannelState::closed;
  EXPECT_TRUE(eventually([&] { return !send(*sender, ChannelMessage::binary("chunk")); }));
  EXPECT_TRUE(fake->connection_closed.load());
}

// However a channel ends, one line says that it was let go and why, and its connection stops.
TEST_F(DataChannelSenderTest, EveryChannelLetGoPrintsWhy) {
  struct Case {
    std::string name;
    std::function<void(FakeChannel&, const MessageSender&)> end;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"the phone closes it", [](FakeChannel& fake, const MessageSender&) { fake.hang_up(); }, "closed"},
      {"its peer connection fails", [](FakeChannel& fake, const MessageSender&) { fake.failed = true; }, "failed"},
      {"the server reports the phone gone", [this](FakeChannel&, const MessageSender&) { roster_->end_active(); },
       "peer-disconnected"},
      {"the phone takes no data",
       [this](FakeChannel& fake, const MessageSender& sender) {
         fake.buffered = DC_BUFFERED_LIMIT * 2;
         ASSERT_TRUE(send(sender, ChannelMessage::binary("waits for ever")));
       },
       "silent for 0.3 s"},
  };
  // Ids rise with each case, so each case's line is distinct and can be counted exactly once. The
  // 300 ms passed below is what the stall case prints as "silent for 0.3 s".
  std::uint16_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    roster_->peer_announced();
    auto fake = channel("files", ++id);
    fake->state = DataChannelState::open;
    on_data_channel(fake, state_, roster_, runtime_->executor(), 300ms);
    auto sender = state_->webrtc_outbound->copy();
    ASSERT_TRUE(sender);
    c.end(*fake, *sender);
    const std::string line = fmt::format("O DataChannel files {} let go: {}", id, c.why);
    EXPECT_TRUE(eventually([&] { return std::ranges::count(lines(), line) == 1; })) << line;
    EXPECT_TRUE(eventually([&] { return fake->connection_closed.load(); }));
    EXPECT_TRUE(eventually([&] { return !send(*sender, ChannelMessage::binary("after")); }));
  }
  // Across all cases there is exactly one let-go line per channel: none is printed twice.
  const auto all = lines();
  EXPECT_EQ(std::ranges::count_if(all, [](const std::string& l) { return l.find(" let go: ") != std::string::npos; }),
            static_cast<std::ptrdiff_t>(cases.size()))
      << "one line per channel";
}

// Nothing is associated here. The CHUNK_START text is handed on as it is, not reassembled, and
// fails as an upload chunk for want of an associated peer. The HANDSHAKE gets the pairing
// rejection.
TEST_F(DataChannelSenderTest, IncomingMessagesReachTheCommandHandlerUnchanged) {
  auto fake = channel();
  fake->state = DataChannelState::open;
  on_data_channel(fake, state_, roster_, runtime_->executor());
  ASSERT_TRUE(await(fake->deliver(R"({"type":"CHUNK_START","total":1})")));
  ASSERT_TRUE(await(fake->deliver(R"({"type":"HANDSHAKE"})")));
  ASSERT_TRUE(eventually([&] { return lines().size() == 3; }));
  EXPECT_THAT(lines(), ElementsAre("O New DataChannel files 1",
                                   "E Error handling incoming WebRTC chunk: No active WebRTC peer associated",
                                   "E REJECTED: pairing token received on non-local channel (expected port 8765 listener)"));
}

TEST_F(DataChannelSenderTest, UploadsLeftUnfinishedEndWithTheChannel) {
  pair_phone();
  roster_->peer_announced();  // the announced peer's channel: its upload frames are written
  auto fake = channel();
  fake->state = DataChannelState::open;
  on_data_channel(fake, state_, roster_, runtime_->executor());
  Json header{{"transferId", "t1"},  {"fileName", "up.bin"}, {"fileSize", 10},
              {"chunkIndex", 0},     {"totalChunks", 2},     {"destinationFolder", dir_.path().string()}};
  ASSERT_TRUE(await(fake->deliver(build_chunk_frame(to_compact_text(header), "first"))));
  auto folder_entries = [&] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++count;
    return count;
  };
  // The first chunk of a two-chunk upload leaves one temporary file in the shared folder. After
  // hang_up the folder is empty again and the transfer registry lists nothing.
  ASSERT_TRUE(eventually([&] { return folder_entries() == 1; }));  // the upload's temporary file
  fake->hang_up();
  EXPECT_TRUE(eventually([&] { return folder_entries() == 0; }));
  EXPECT_TRUE(await(active_transfer_list(*state_->transfers)).empty());
}

}  // namespace
}  // namespace calvenmoor
