// LAN downloads: FILE_START, sealed FILE_CHUNK messages, resume rules and their lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "app/ui_commands.hpp"
#include "files/command_protocol.hpp"
#include "files/transfer_bounds.hpp"
#include "lan_fixture.hpp"
#include "support/eventually.hpp"

namespace calvenmoor::testing {
namespace {

struct Chunk {
  std::uint64_t index = 0;
  std::string transfer_id;
  std::string bytes;
};

// Should a download ever wait in the open of a FIFO, opening the writing end lets it go, so
// that a failing test still ends.
class FifoReleaser {
 public:
  explicit FifoReleaser(std::filesystem::path fifo) : fifo_(std::move(fifo)) {}
  ~FifoReleaser() {
    if (!::testing::Test::HasFailure()) return;
    for (int i = 0; i < 50; ++i) {
      if (int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::filesystem::path fifo_;
};

// A file of `chunks` whole chunks of zeros that takes no room.
void make_sparse_file(const std::filesystem::path& path, std::uint64_t chunks) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.seekp(chunks * STREAM_CHUNK_SIZE - 1);
  out.put('\0');
}

class LanDownloadTest : public LanDaemonTest {
 protected:
  std::filesystem::path make_file(const std::string& name, std::size_t size) {
    std::string contents(size, '\0');
    for (std::size_t i = 0; i < size; ++i) contents[i] = static_cast<char>((i * 7919 + i / 4096) & 0xFF);
    std::ofstream(shared_ / name, std::ios::binary) << contents;
    files_[name] = contents;
    return shared_ / name;
  }

  // Opens one FILE_CHUNK: the envelope, then its "data" with the inner nonce. Also checks
  // that the inner text is compact JSON with its keys in sorted order.
  static Chunk open_chunk(Phone& phone, const Json& message, const std::string& plaintext) {
    EXPECT_EQ(message.dump(), plaintext);
    EXPECT_EQ(message.at("type"), "FILE_CHUNK");
    return {message.at("chunkIndex"), message.at("transferId"),
            phone.open(message.at("nonce").get<std::string>(), message.at("data").get<std::string>())};
  }

  // Reads `count` chunks (after FILE_START when `with_start`).
  std::pair<Json, std::vector<Chunk>> receive(Phone& phone, bool with_start, std::size_t count) {
    Json start;
    std::vector<Chunk> chunks;
    if (with_start) start = phone.read_sealed();
    for (std::size_t i = 0; i < count; ++i) {
      auto message = phone.read();
      if (!message) break;
      Json envelope = Json::parse(message->payload);
      EXPECT_EQ(envelope.size(), 2u);  // {"ciphertext","nonce"}
      std::string plaintext = phone.open(envelope.at("nonce").get<std::string>(), envelope.at("ciphertext").get<std::string>());
      chunks.push_back(open_chunk(phone, Json::parse(plaintext), plaintext));
    }
    return {start, chunks};
  }

  std::string completion_line(const std::string& name, const std::string& id) {
    return "📤 Completed stream of '" + name + "' (id=" + id + ")";
  }

  std::map<std::string, std::string> files_;
};

TEST_F(LanDownloadTest, DownloadSendsFileStartAndTheWholeFileInChunks) {
  auto phone = paired_phone("phone-a");
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunk_sizes;
  };
  // Many chunks: sealed several at a time, they still leave in order.
  Case many{10 * 524'288 + 7, std::vector<std::size_t>(10, 524'288)};
  many.chunk_sizes.push_back(7);
  // A file smaller than a chunk is read into a buffer of its own size.
  for (Case c : {Case{0, {0}}, Case{16'384, {16'384}}, Case{524'288, {524'288}}, Case{524'289, {524'288, 1}}, Case{1'048'576, {524'288, 524'288}},
                 many}) {
    SCOPED_TRACE(c.size);
    const std::string name = "f" + std::to_string(c.size) + ".bin";
    auto path = make_file(name, c.size);
    phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", name}, {"resume_offset", 1000}, {"file_id", "ignored"}});
    auto [start, chunks] = receive(*phone, true, c.chunk_sizes.size());
    EXPECT_EQ(start.at("type"), "FILE_START");
    EXPECT_EQ(start.at("fileName"), name);
    EXPECT_EQ(start.at("totalSize"), c.size);
    EXPECT_EQ(start.at("totalChunks"), c.chunk_sizes.size());
    const std::string id = start.at("transferId");
    EXPECT_EQ(id.size(), 16u);
    EXPECT_TRUE(std::ranges::all_of(id, [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }));
    std::string joined;
    ASSERT_EQ(chunks.size(), c.chunk_sizes.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].index, i);
      EXPECT_EQ(chunks[i].transfer_id, id);
      EXPECT_EQ(chunks[i].bytes.size(), c.chunk_sizes[i]);
      joined += chunks[i].bytes;
    }
    EXPECT_EQ(joined, files_[name]);
    EXPECT_TRUE(printed("🔐 [Decrypted] DOWNLOAD_FILE: '" + path.string() + "' is allowed."));
    EXPECT_TRUE(wait_for_line(completion_line(name, id)));
    EXPECT_TRUE(phone->next_is_pong());  // nothing after the last chunk
  }
}

TEST_F(LanDownloadTest, ResumeStartsAtTheOffsetWithoutFileStart) {
  auto phone = paired_phone("phone-a");
  make_file("big.bin", 1'500'000);
  make_file("small.bin", 100);
  struct Case {
    Json command;
    std::string id;
    std::vector<std::pair<std::uint64_t, std::size_t>> chunks;  // index and size
    std::size_t first_byte;
  };
  const std::vector<Case> cases = {
      {{{"action", "RESUME_STREAM"}, {"path", "big.bin"}, {"file_id", "abc"}, {"resume_offset", 1'048'576}},
       "abc", {{2, 451'424}}, 1'048'576},
      {{{"action", "RESUME_STREAM"}, {"path", "big.bin"}, {"resume_offset", 1'048'576}}, "fallback_id",
       {{2, 451'424}}, 1'048'576},
      // Not a multiple of the chunk size: boundaries shift by the remainder.
      {{{"action", "RESUME_STREAM"}, {"path", "big.bin"}, {"file_id", "x"}, {"resume_offset", 600'000}}, "x",
       {{1, 524'288}, {2, 375'712}}, 600'000},
      {{{"action", "RESUME_STREAM"}, {"path", "big.bin"}, {"file_id", "z"}, {"resume_offset", 0}}, "z",
       {{0, 524'288}, {1, 524'288}, {2, 451'424}}, 0},
      {{{"action", "RESUME_STREAM"}, {"path", "big.bin"}, {"file_id", "n"}, {"resume_offset", -5}}, "n",
       {{0, 524'288}, {1, 524'288}, {2, 451'424}}, 0},
      // At or past the end: one empty chunk 0 when the offset is below one chunk, else nothing.
      {{{"action", "RESUME_STREAM"}, {"path", "small.bin"}, {"file_id", "e"}, {"resume_offset", 200}}, "e", {{0, 0}}, 0},
      {{{"action", "RESUME_STREAM"}, {"path", "big.bin"}, {"file_id", "p"}, {"resume_offset", 2'000'000}}, "p", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.dump());
    const std::string name = c.command.at("path");
    phone->send_command(c.command);
    auto [start, chunks] = receive(*phone, false, c.chunks.size());
    ASSERT_EQ(chunks.size(), c.chunks.size());
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].index, c.chunks[i].first);
      EXPECT_EQ(chunks[i].bytes.size(), c.chunks[i].second);
      EXPECT_EQ(chunks[i].transfer_id, c.id);
      joined += chunks[i].bytes;
    }
    EXPECT_EQ(joined, files_[name].substr(std::min(c.first_byte, files_[name].size())).substr(0, joined.size()));
    EXPECT_TRUE(wait_for_line(completion_line(name, c.id)));
    EXPECT_TRUE(phone->next_is_pong());
  }
}

TEST_F(LanDownloadTest, FileThatCannotBeOpenedSendsNothing) {
  auto phone = paired_phone("phone-a");
  // A socket file passes the access rule but cannot be opened: its type refuses it before any
  // open is tried.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (shared_ / "socket").string();
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "socket"}});
  EXPECT_TRUE(wait_for_line("Failed to open file for streaming: Not a regular file"));
  EXPECT_TRUE(phone->next_is_pong());
  ::close(fd);
}

// Folders, FIFOs and devices pass the access rule but are refused once opened, before
// anything goes out; opening a FIFO never waits for a writer.
TEST_F(LanDownloadTest, DownloadOfWhatIsNotARegularFileSendsNothing) {
  auto phone = paired_phone("phone-a");
  std::filesystem::create_directory(shared_ / "folder");
  ASSERT_EQ(::mkfifo((shared_ / "fifo").c_str(), 0600), 0);
  FifoReleaser releaser(shared_ / "fifo");
  state_->shared_folders.set({shared_, "/dev"});
  const std::string refused = "Failed to open file for streaming: Not a regular file";
  auto refused_count = [&] {
    return std::ranges::count_if(lines(), [&](const PrintedLine& line) { return line.text == refused; });
  };
  long expected = 0;
  for (const std::string& path : {std::string("folder"), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", path}});
    phone->send_command({{"action", "RESUME_STREAM"}, {"path", path}, {"file_id", "r"}});
    expected += 2;
    EXPECT_TRUE(eventually([&] { return refused_count() == expected; }));
    EXPECT_TRUE(phone->next_is_pong());
  }
  // More FIFO downloads than the runtime has workers, then a listing is still answered.
  for (int i = 0; i < 20; ++i) phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "fifo"}});
  phone->send_command({{"action", "READ_DIR"}});
  auto listing = phone->read(std::chrono::seconds(10));
  ASSERT_TRUE(listing);
  EXPECT_EQ(phone->open_envelope(listing->payload).at("status"), "SUCCESS");
  EXPECT_TRUE(eventually([&] { return refused_count() == expected + 20; }));
  EXPECT_TRUE(phone->next_is_pong());
  EXPECT_FALSE(printed("Error reading chunk: Is a directory"));
}

TEST_F(LanDownloadTest, PhoneThatDisconnectsMidFileEndsTheStream) {
  auto phone = paired_phone("phone-a");
  // Far more chunks than the queue and the socket buffers hold.
  make_sparse_file(shared_ / "huge.bin", 256);
  phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "huge.bin"}});
  Json start = phone->read_sealed();
  ASSERT_TRUE(phone->read());
  phone->close();
  EXPECT_TRUE(wait_for_line(completion_line("huge.bin", start.at("transferId"))));
  auto all = lines();
  auto failed = std::ranges::find_if(all, [](const PrintedLine& l) { return l.text == "Failed to send chunk: channel closed"; });
  auto completed = std::ranges::find_if(all, [&](const PrintedLine& l) {
    return l.text == completion_line("huge.bin", start.at("transferId"));
  });
  ASSERT_NE(failed, all.end());
  EXPECT_LT(failed - all.begin(), completed - all.begin());
}

// The descriptors of this process open on `path`, with their read positions.
std::map<int, long long> descriptors_on(const std::filesystem::path& path) {
  std::map<int, long long> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) != path) continue;
    const int fd = std::stoi(entry.path().filename().string());
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    long long position = -1;
    while (info >> key && key != "pos:") {
    }
    info >> position;
    found[fd] = position;
  }
  return found;
}

// Makes `path` a sparse file of 512 chunks in the shared root and starts its download, which
// `phone` reads no further than FILE_START; that message once the stream has stalled (its read
// position has stopped moving, well before the end of the file, the queue and the socket
// buffers full), nothing when it does not.
std::optional<Json> start_stalled_download(Phone& phone, const std::filesystem::path& path) {
  make_sparse_file(path, 512);
  phone.send_command({{"action", "DOWNLOAD_FILE"}, {"path", path.filename().string()}});
  Json start = phone.read_sealed();
  const bool stalled = eventually([&] {
    auto before = descriptors_on(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return before.size() == 1 && descriptors_on(path) == before;
  });
  if (!stalled) return std::nullopt;
  return start;
}

// A phone that stops reading lets the connection's queue fill, and the stream waits for room;
// when the phone then goes away, the stream ends and its file and queued chunks are released.
TEST_F(LanDownloadTest, PhoneThatStopsReadingThenVanishesReleasesTheStream) {
  auto phone = paired_phone("phone-a");
  const auto path = std::filesystem::canonical(shared_) / "stalled.bin";
  auto stalled = start_stalled_download(*phone, path);
  ASSERT_TRUE(stalled);
  const Json start = *stalled;
  EXPECT_LT(descriptors_on(path).begin()->second, 512LL * STREAM_CHUNK_SIZE);
  phone->close();
  EXPECT_TRUE(eventually([&] { return descriptors_on(path).empty(); })) << "the file is closed";
  EXPECT_TRUE(wait_for_line("Failed to send chunk: channel closed"));
  EXPECT_TRUE(wait_for_line(completion_line("stalled.bin", start.at("transferId"))));
}

// Revoke in the middle of a download the phone has stopped reading: the stream ends and lets
// its file go, the connection closes before the rest of the file, and another phone's
// download goes on to its end.
TEST_F(LanDownloadTest, RevokeEndsTheDevicesDownloads) {
  auto phone = paired_phone("phone-a");
  auto other = paired_phone("phone-b");
  const auto path = std::filesystem::canonical(shared_) / "stalled.bin";
  auto stalled = start_stalled_download(*phone, path);
  ASSERT_TRUE(stalled);
  make_file("small.bin", 2 * STREAM_CHUNK_SIZE + 1000);

  ASSERT_TRUE(revoke_device(*state_, "phone-a").has_value());
  EXPECT_TRUE(eventually([&] { return descriptors_on(path).empty(); })) << "the file is closed";
  EXPECT_TRUE(wait_for_line("Failed to send chunk: channel closed"));
  auto received = phone->messages_until_end();
  ASSERT_TRUE(received);
  EXPECT_LT(*received, 512u);

  other->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "small.bin"}});
  auto [start, chunks] = receive(*other, true, 3);
  ASSERT_EQ(chunks.size(), 3u);
  std::string bytes;
  for (const auto& chunk : chunks) bytes += chunk.bytes;
  EXPECT_EQ(bytes, files_["small.bin"]);
}

// A phone that stops reading and then starts the closing handshake, keeping TCP open, cannot
// read the close reply the daemon owes it (it waits behind a chunk): the connection is closed
// once the closing handshake has had its time, and the stream ends.
TEST_F(LanDownloadTest, CloseFrameFromAPhoneThatStoppedReadingEndsTheConnection) {
  auto phone = paired_phone("phone-a");
  const auto path = std::filesystem::canonical(shared_) / "stalled.bin";
  ASSERT_TRUE(start_stalled_download(*phone, path));
  phone->send_raw(std::string{'\x88', '\x80', 0, 0, 0, 0});  // masked close frame, no reason
  EXPECT_TRUE(eventually([&] { return !is_connected("phone-a"); }));
  EXPECT_TRUE(wait_for_line("Failed to send chunk: channel closed"));
  EXPECT_TRUE(eventually([&] { return descriptors_on(path).empty(); })) << "the file is closed";
  EXPECT_TRUE(connect("phone-b")->next_is_pong());
}

// The "file_id" of a RESUME_STREAM goes into every chunk, so a long one would make each queued
// chunk that much larger: beyond kMaxFileIdLength bytes the stream is refused with a line.
TEST_F(LanDownloadTest, ResumeWithAnOverlongFileIdIsRefused) {
  auto phone = paired_phone("phone-a");
  make_file("small.bin", 100);
  struct Case {
    std::size_t id_length;
    bool streamed;
  };
  for (const Case& c : {Case{kMaxFileIdLength, true}, Case{kMaxFileIdLength + 1, false},
                        Case{10 * 1024 * 1024, false}}) {
    SCOPED_TRACE(c.id_length);
    const std::string id(c.id_length, 'i');
    phone->send_command({{"action", "RESUME_STREAM"}, {"path", "small.bin"}, {"file_id", id}});
    if (c.streamed) {
      auto [start, chunks] = receive(*phone, false, 1);
      ASSERT_EQ(chunks.size(), 1u);
      EXPECT_EQ(chunks[0].transfer_id, id);
      EXPECT_EQ(chunks[0].bytes, files_["small.bin"]);
    } else {
      EXPECT_TRUE(phone->next_is_pong()) << "no chunk is sent";
      const std::string refused = "Refused RESUME_STREAM: its file_id of " + std::to_string(c.id_length) +
                                  " bytes is longer than " + std::to_string(kMaxFileIdLength);
      EXPECT_TRUE(std::ranges::any_of(lines(), [&](const PrintedLine& l) { return l.to_stderr && l.text == refused; }));
    }
  }
}

TEST_F(LanDownloadTest, ConnectionKeepsServingCommandsWhileADownloadRuns) {
  auto phone = paired_phone("phone-a");
  make_file("two.bin", 2 * STREAM_CHUNK_SIZE);
  phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "two.bin"}});
  phone->send_command({{"action", "READ_DIR"}});
  // The READ_DIR reply arrives among the download's messages, each whole.
  int chunks = 0;
  bool listing = false;
  for (int i = 0; i < 4; ++i) {
    Json message = phone->read_sealed();
    if (message.contains("status")) listing = true;
    if (message.value("type", "") == "FILE_CHUNK") ++chunks;
  }
  EXPECT_TRUE(listing);
  EXPECT_EQ(chunks, 2);
}

// Each message goes out as one frame of its own while the WebSocket library answers pings
// on the same socket: a pong that falls due while a chunk is half written (the phone reads
// slower than the daemon writes) waits for the chunk's end, and every chunk still opens.
TEST_F(LanDownloadTest, PongsDoNotLandInsideAChunk) {
  auto phone = paired_phone("phone-a");
  constexpr std::size_t kChunks = 64;
  make_file("big.bin", kChunks * STREAM_CHUNK_SIZE);
  phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "big.bin"}});
  Json start = phone->read_sealed();
  // By then the socket's buffers are full and a chunk is half written.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string joined;
  for (std::size_t i = 0; i < kChunks; ++i) {
    phone->send_ping();
    auto [ignored, chunks] = receive(*phone, false, 1);
    ASSERT_EQ(chunks.size(), 1u) << i;
    EXPECT_EQ(chunks[0].index, i);
    joined += chunks[0].bytes;
  }
  EXPECT_EQ(joined, files_["big.bin"]);
  EXPECT_TRUE(phone->next_is_pong());
  EXPECT_EQ(phone->pongs_received(), static_cast<int>(kChunks));
}

// A file that changes while it streams stops the stream at once, with a line naming it:
// nothing read after the change goes out, and the stream never sends more than it announced.
TEST_F(LanDownloadTest, FileThatChangesDuringTheStreamStopsIt) {
  auto phone = paired_phone("phone-a");
  constexpr std::uint64_t kChunks = 256;  // far more than the queue, the window and the sockets hold
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
  };
  const std::vector<Case> cases = {
      {"grows", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }},
      {"truncated at a chunk boundary",
       [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 200 * STREAM_CHUNK_SIZE); }},
      {"truncated inside a chunk",
       [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 200 * STREAM_CHUNK_SIZE + 99); }},
      {"rewritten in place", [](const std::filesystem::path& p) {
         struct stat before {};
         ::stat(p.c_str(), &before);
         // The modification time is coarse: write until it has moved on.
         EXPECT_TRUE(eventually([&] {
           std::fstream(p, std::ios::binary | std::ios::in | std::ios::out) << "NEW";
           struct stat now {};
           ::stat(p.c_str(), &now);
           return now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
         }));
       }},
      // The same with the modification time put back, as touch -r or a tool that keeps times
      // does: the change time tells.
      {"rewritten with its modification time restored", [](const std::filesystem::path& p) {
         struct stat before {};
         ::stat(p.c_str(), &before);
         EXPECT_TRUE(eventually([&] {
           std::fstream(p, std::ios::binary | std::ios::in | std::ios::out) << "NEW";
           const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
           EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
           struct stat now {};
           ::stat(p.c_str(), &now);
           return now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
         }));
       }},
  };
  long stops = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = shared_ / "changing.bin";
    make_sparse_file(path, kChunks);
    phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "changing.bin"}});
    const Json start = phone->read_sealed();
    ASSERT_EQ(start.at("totalChunks"), kChunks);
    // The phone has read one chunk; the stream waits for room well before the end.
    auto [ignored, first] = receive(*phone, false, 1);
    ASSERT_EQ(first.size(), 1u);
    c.change(path);
    const std::string stopped = "Stopped the stream of '" + path.string() + "': the file changed while it was sent";
    ++stops;
    ASSERT_TRUE(eventually([&] {
      return std::ranges::count_if(lines(), [&](const PrintedLine& l) { return l.text == stopped; }) == stops;
    }));
    // What was queued before the change arrives, in order, then nothing more.
    phone->send_text(R"({"type":"PING"})");
    std::uint64_t next_index = 1;
    for (;;) {
      auto message = phone->read();
      ASSERT_TRUE(message);
      if (message->payload == R"({"type":"PONG"})") break;
      Json envelope = Json::parse(message->payload);
      std::string plaintext =
          phone->open(envelope.at("nonce").get<std::string>(), envelope.at("ciphertext").get<std::string>());
      Chunk chunk = open_chunk(*phone, Json::parse(plaintext), plaintext);
      EXPECT_EQ(chunk.index, next_index++);
      EXPECT_EQ(chunk.bytes, std::string(STREAM_CHUNK_SIZE, '\0'));
    }
    EXPECT_LT(next_index, kChunks);
    EXPECT_FALSE(printed(completion_line("changing.bin", start.at("transferId"))));
    EXPECT_TRUE(phone->next_is_pong());
  }
}

// One connection runs a few streams at once; later requests wait their turn, and past the
// waiting bound a request is refused with a line, having opened nothing.
TEST_F(LanDownloadTest, StreamsOfOneConnectionAreBounded) {
  auto phone = paired_phone("phone-a");
  const auto path = std::filesystem::canonical(shared_) / "many.bin";
  make_sparse_file(path, 256);
  constexpr std::size_t kRefused = 3;
  const std::size_t requests = STREAMS_RUNNING_PER_CONNECTION + STREAMS_WAITING_PER_CONNECTION + kRefused;
  // The phone does not read: the running streams stall with the queue full.
  for (std::size_t i = 0; i < requests; ++i) phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "many.bin"}});
  const std::string refused = "Download of '" + path.string() + "' refused: too many downloads on this connection";
  auto refused_count = [&] {
    return static_cast<std::size_t>(
        std::ranges::count_if(lines(), [&](const PrintedLine& l) { return l.text == refused; }));
  };
  ASSERT_TRUE(eventually([&] { return refused_count() == kRefused; }));
  EXPECT_TRUE(eventually([&] { return descriptors_on(path).size() == STREAMS_RUNNING_PER_CONNECTION; }))
      << descriptors_on(path).size() << " open";
  // Another phone is not held up by them.
  auto other = paired_phone("phone-b");
  make_file("small.bin", 10);
  other->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "small.bin"}});
  EXPECT_EQ(other->read_sealed().at("type"), "FILE_START");
  phone->close();
  EXPECT_TRUE(eventually([&] { return descriptors_on(path).empty(); })) << "every stream has ended";
  EXPECT_EQ(refused_count(), kRefused);
}

}  // namespace
}  // namespace calvenmoor::testing
