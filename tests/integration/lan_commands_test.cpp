// Sealed commands, READ_DIR and upload frames on LAN connections.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/ui_commands.hpp"
#include "files/chunk_frame.hpp"
#include "files/command_protocol.hpp"
#include "files/transfer_bounds.hpp"
#include "files/transfer_registry.hpp"
#include "lan_fixture.hpp"
#include "platform/atomic_file.hpp"
#include "support/open_descriptors.hpp"

namespace calvenmoor::testing {
namespace {

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the function returns, so the daemon reads the whole contents.
void write_file(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// One chunk of an upload of `size` bytes (by default, the payload's size).
std::string upload_frame(const std::string& transfer_id, const std::string& name, const std::string& folder,
                         const std::string& payload, std::uint64_t index = 0, std::uint64_t total = 1,
                         std::optional<std::uint64_t> size = std::nullopt) {
  // A one-chunk upload declares exactly its payload's bytes; callers that split a file pass the
  // total instead, e.g. "first " and "second" with size 12, so the daemon holds chunk 0 as
  // unfinished until the declared bytes have arrived.
  Json header = {{"transferId", transfer_id}, {"fileName", name},     {"fileSize", size.value_or(payload.size())},
                 {"chunkIndex", index},       {"totalChunks", total}, {"destinationFolder", folder}};
  // The header is serialized to JSON text and framed together with the raw payload bytes.
  return build_chunk_frame(header.dump(), payload);
}

// Adds to the LAN daemon fixture a small tree that tests list, download from and upload into, plus
// helpers to compare READ_DIR replies and the daemon's READ_DIR lines.
class LanCommandsTest : public LanDaemonTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first so that shared_ and root_ exist before files are written into
    // them.
    LanDaemonTest::SetUp();
    write_file(shared_ / "a.txt", "abc");
    std::filesystem::create_directory(shared_ / "sub");
    write_file(shared_ / "sub" / "b.txt", "hello");
    // root_/outside lies beside the shared folder, not in it, so paths into it test what happens
    // outside every root.
    std::filesystem::create_directory(root_ / "outside");
    write_file(root_ / "outside" / "secret.txt", "x");
  }

  // The names of the listed entries, sorted.
  static std::vector<std::string> names(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& entry : reply.at("files")) out.push_back(entry.at("name"));
    // Sorted so comparisons do not depend on the order in which the daemon lists entries.
    std::ranges::sort(out);
    return out;
  }

  // Builds the line the daemon prints for each listing; roots defaults to 1 because the fixture
  // shares one folder, while the entire-PC case passes 0 roots and true.
  std::string read_dir_line(const std::filesystem::path& listed, int roots = 1, bool full_pc = false) const {
    return "🔐 [Decrypted] READ_DIR: '" + listed.string() + "' (allowed roots: " + std::to_string(roots) +
           ", full PC: " + (full_pc ? "true" : "false") + ")";
  }
};

TEST_F(LanCommandsTest, ReadDirListsTheResolvedPathOrTheFirstRoot) {
  auto phone = paired_phone("phone-a");
  struct Case {
    Json command;
    std::filesystem::path listed;
    std::vector<std::string> names;
  };
  // The first root (shared_) holds a.txt and the folder sub, so these are the names listed
  // whenever the daemon falls back to it.
  const std::vector<std::string> root_names = {"a.txt", "sub"};
  // A missing path, an empty path and a non-string path (5) all list the first root; a relative
  // path resolves against it; an absolute path inside it is kept.
  const std::vector<Case> cases = {
      {{{"action", "READ_DIR"}}, shared_, root_names},
      {{{"action", "READ_DIR"}, {"path", ""}}, shared_, root_names},
      {{{"action", "READ_DIR"}, {"path", 5}}, shared_, root_names},
      {{{"action", "READ_DIR"}, {"path", "sub"}}, shared_ / "sub", {"b.txt"}},
      {{{"action", "READ_DIR"}, {"path", (shared_ / "sub").string()}}, shared_ / "sub", {"b.txt"}},
      // Outside every root: the first root is listed instead.
      {{{"action", "READ_DIR"}, {"path", (root_ / "outside").string()}}, shared_, root_names},
      {{{"action", "READ_DIR"}, {"path", "../outside"}}, shared_, root_names},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.dump());
    phone->send_command(c.command);
    Json reply = phone->read_sealed();
    EXPECT_EQ(reply.at("status"), "SUCCESS");
    EXPECT_EQ(names(reply), c.names);
    // The reply always carries the current sharing settings along with the listing.
    EXPECT_EQ(reply.at("shared_folders"), Json({shared_.string()}));
    EXPECT_EQ(reply.at("share_entire_pc"), false);
    // Each listing must also print its line, and that line names the directory actually listed,
    // not the one that was requested.
    EXPECT_TRUE(wait_for_line(read_dir_line(c.listed)));
  }
}

TEST_F(LanCommandsTest, ReadDirReplyEntriesAndFailures) {
  auto phone = paired_phone("phone-a");
  phone->send_command({{"action", "READ_DIR"}, {"path", "sub"}});
  // The exact reply for one file: is_dir false, the name, the absolute path, and size 5 for
  // "hello".
  EXPECT_EQ(phone->read_sealed(),
            Json::parse(R"({"files":[{"is_dir":false,"name":"b.txt","path":")" + (shared_ / "sub" / "b.txt").string() +
                        R"(","size":5}],"share_entire_pc":false,"shared_folders":[")" + shared_.string() +
                        R"("],"status":"SUCCESS"})"));

  // A path that resolves to a file gives an ERROR reply naming the resolved absolute path.
  phone->send_command({{"action", "READ_DIR"}, {"path", "a.txt"}});
  EXPECT_EQ(phone->read_sealed(),
            Json({{"message", "Path is not a directory: " + (shared_ / "a.txt").string()}, {"status", "ERROR"}}));

  // Nothing shared and the entire PC not shared: the failure reply, no line.
  state_->shared_folders.set({});
  // The line count is taken before the request so the test can prove that a refusal prints
  // nothing.
  const auto lines_before = lines().size();
  phone->send_command({{"action", "READ_DIR"}, {"path", (root_ / "outside").string()}});
  EXPECT_EQ(phone->read_sealed(), Json({{"message", std::string(kNothingSharedText)}, {"status", "ERROR"}}));
  EXPECT_EQ(lines().size(), lines_before);

  // With the entire PC shared any existing path is listed.
  state_->share_entire_pc.set(true);
  phone->send_command({{"action", "READ_DIR"}, {"path", (root_ / "outside").string()}});
  Json reply = phone->read_sealed();
  EXPECT_EQ(names(reply), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(reply.at("share_entire_pc"), true);
  EXPECT_TRUE(wait_for_line(read_dir_line(root_ / "outside", 0, true)));
}

TEST_F(LanCommandsTest, CommandsThatDoNotOpenOrNameNoActionAreIgnoredSilently) {
  auto phone = connect("phone-a");
  // Before the handshake a sealed command is ignored (the phone seals with the PC's key).
  phone->send_command({{"action", "READ_DIR"}});
  EXPECT_TRUE(phone->next_is_pong());
  ASSERT_TRUE(phone->pair(draw_token()));

  // The stranger seals with its own key, so the paired phone's session cannot open this command.
  auto stranger = connect("phone-b");
  const std::string wrong_key_command = stranger->seal(R"({"action":"READ_DIR"})");
  const auto lines_before = lines().size();
  // Covered here: a lower-case action, an unknown action, no action at all, plaintext that is not
  // JSON or not UTF-8, a JSON array, envelopes with bogus or non-string fields, raw messages that
  // are not objects, and an unknown type.
  const std::vector<std::string> ignored = {
      wrong_key_command,
      phone->seal(R"({"action":"read_dir"})"),
      phone->seal(R"({"action":"LIST"})"),
      phone->seal(R"({"path":"sub"})"),
      phone->seal("not json"),
      phone->seal("\xff\xfe"),
      phone->seal(R"(["READ_DIR"])"),
      R"({"nonce":"AAAA","ciphertext":"AAAA"})",
      R"({"nonce":5,"ciphertext":"AAAA"})",
      "[1,2,3]",
      "not json at all",
      R"({"type":"UNKNOWN"})",
  };
  for (const std::string& text : ignored) {
    SCOPED_TRACE(text);
    phone->send_text(text);
    // Each ignored message must leave the connection answering PINGs, with nothing sent before the
    // PONG.
    EXPECT_TRUE(phone->next_is_pong());
  }
  // Refused downloads get no answer and no line either.
  phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", (root_ / "outside" / "secret.txt").string()}});
  phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", "missing.bin"}});
  EXPECT_TRUE(phone->next_is_pong());
  // No ignored message and no refused download may print a line.
  EXPECT_EQ(lines().size(), lines_before);
}

TEST_F(LanCommandsTest, RevokedDeviceIsIgnoredWhileItsConnectionStaysOpen) {
  auto phone = paired_phone("phone-a");
  // Only the peer entry is erased; the socket stays open, and the daemon still answers PING while
  // ignoring the command.
  state_->peers.write([](PeerMap& peers) { peers.erase("phone-a"); });
  phone->send_command({{"action", "READ_DIR"}});
  EXPECT_TRUE(phone->next_is_pong());
}

TEST_F(LanCommandsTest, UploadFramesAreTakenOnlyOnAuthenticatedConnections) {
  auto phone = connect("phone-a");
  // Sent before pairing, the frame is dropped, and the file must not appear even after the PONG
  // shows the frame was handled.
  phone->send_binary(upload_frame("t1", "early.txt", shared_.string(), "nope"));
  EXPECT_TRUE(phone->next_is_pong());
  EXPECT_FALSE(std::filesystem::exists(shared_ / "early.txt"));

  ASSERT_TRUE(phone->pair(draw_token()));
  // Two 6-byte chunks with a declared size of 12; the transfer completes only after chunk 1.
  phone->send_binary(upload_frame("t2", "up.txt", shared_.string(), "first ", 0, 2, 12));
  phone->send_binary(upload_frame("t2", "up.txt", shared_.string(), "second", 1, 2, 12));
  // The PONG comes after both frames, so by then they have been processed.
  EXPECT_TRUE(phone->next_is_pong());
  EXPECT_TRUE(printed("✅ Transfer complete: up.txt"));
  std::ifstream in(shared_ / "up.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first second");
}

TEST_F(LanCommandsTest, UploadFailuresArePrintedAndTheConnectionGoesOn) {
  auto phone = paired_phone("phone-a");
  // "ab" is shorter than any chunk frame.
  phone->send_binary("ab");
  // This destination lies outside the shared folder.
  phone->send_binary(upload_frame("t3", "x.txt", (root_ / "outside").string(), "data"));
  // Chunk 3 of 5 names a transfer that no chunk 0 ever started.
  phone->send_binary(upload_frame("t4", "x.txt", shared_.string(), "data", 3, 5));
  // The PONG shows the connection survives all three failures.
  EXPECT_TRUE(phone->next_is_pong());
  auto all = lines();
  auto on_stderr = [&](const std::string& text) {
    // The match is exact and is limited to stderr lines.
    return std::ranges::any_of(all, [&](const PrintedLine& line) { return line.to_stderr && line.text == text; });
  };
  EXPECT_TRUE(on_stderr("Error handling incoming WebSocket chunk: Chunk too small"));
  EXPECT_TRUE(on_stderr("Error handling incoming WebSocket chunk: Unauthorized destination folder"));
  EXPECT_TRUE(on_stderr("Error handling incoming WebSocket chunk: Transfer ID not found in registry"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "outside" / "x.txt"));
}

// The fixture's folder shared as a whole holds the program's data folder (data/Calvenmoor):
// the phone can neither list, download nor replace anything in it, directly or through links.
TEST_F(LanCommandsTest, ProgramDataFolderIsRefusedInsideASharedRoot) {
  // Pairing writes config.json into the data folder, which the assertion below depends on.
  auto phone = paired_phone("phone-a");  // pairing saves config.json
  const std::filesystem::path data = root_ / "data" / "Calvenmoor";
  const std::filesystem::path config = data / "config.json";
  ASSERT_TRUE(std::filesystem::exists(config));
  write_file(data / "trusted_devices.json", "[]");
  // A directory link and a file link inside the shared folder point into the data folder.
  std::filesystem::create_directory_symlink(data, shared_ / "data-link");
  std::filesystem::create_symlink(config, shared_ / "key.json");
  // With root_ shared as a whole, the data folder now lies inside a shared root.
  state_->shared_folders.set({shared_, root_});
  // The links are listed as ordinary entries of the first root.
  const std::vector<std::string> first_root = {"a.txt", "data-link", "key.json", "sub"};

  // The data folder is requested three ways: by absolute path, through the absolute link path, and
  // through the relative link name.
  for (const auto& path : {data.string(), (shared_ / "data-link").string(), std::string("data-link")}) {
    SCOPED_TRACE(path);
    phone->send_command({{"action", "READ_DIR"}, {"path", path}});
    Json reply = phone->read_sealed();
    EXPECT_EQ(reply.at("status"), "SUCCESS");
    // The refused listing falls back to the first root, shared_.
    EXPECT_EQ(names(reply), first_root);  // refused: the first root is listed instead
  }
  // The folders around it stay shared.
  phone->send_command({{"action", "READ_DIR"}, {"path", (root_ / "data").string()}});
  // root_/data is still listed, and it shows only the Calvenmoor folder.
  EXPECT_EQ(names(phone->read_sealed()), std::vector<std::string>{"Calvenmoor"});

  const auto lines_before = lines().size();
  for (const auto& path : {config.string(), std::string("key.json"), std::string("data-link/config.json")}) {
    SCOPED_TRACE(path);
    phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", path}});
    // A stream resume at offset 1 is refused just as a download is.
    phone->send_command({{"action", "RESUME_STREAM"}, {"path", path}, {"file_id", "f"}, {"resume_offset", 1}});
    EXPECT_TRUE(phone->next_is_pong());
  }
  // Refused downloads and resumes print no line.
  EXPECT_EQ(lines().size(), lines_before);

  // The config is saved so the test can check afterwards that no upload replaced it.
  const std::string saved_config = read_whole_file(config).value();
  // The three uploads go into the data folder, through the link, and into a new subfolder of the
  // data folder.
  phone->send_binary(upload_frame("u1", "trusted_devices.json", data.string(), "[{}]"));
  phone->send_binary(upload_frame("u2", "config.json", (shared_ / "data-link").string(), "{}"));
  phone->send_binary(upload_frame("u3", "x.txt", (data / "new").string(), "x"));
  EXPECT_TRUE(phone->next_is_pong());
  auto refused = std::ranges::count_if(lines(), [](const PrintedLine& line) {
    return line.to_stderr && line.text == "Error handling incoming WebSocket chunk: Unauthorized destination folder";
  });
  // Exactly three refusals, one for each upload above.
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(read_whole_file(data / "trusted_devices.json"), "[]");
  EXPECT_EQ(read_whole_file(config), saved_config);
  // The refused upload did not create the subfolder either.
  EXPECT_FALSE(std::filesystem::exists(data / "new"));
}

TEST_F(LanCommandsTest, UploadsLeftUnfinishedEndWithTheirConnection) {
  const std::size_t descriptors_before = open_descriptor_count();
  auto phone = paired_phone("phone-a");
  // Exactly the per-connection bound, so none of these uploads is refused.
  constexpr std::size_t kUploads = UNFINISHED_UPLOADS_PER_CONNECTION;
  for (std::size_t i = 0; i < kUploads; ++i) {
    const std::string id = "u" + std::to_string(i);
    // Chunk 0 of 2 with 24 bytes declared keeps each upload unfinished.
    phone->send_binary(upload_frame(id, id + ".bin", shared_.string(), "first of two", 0, 2, 24));
  }
  ASSERT_TRUE(phone->next_is_pong());
  // At least one more descriptor per upload, since other descriptors may also be open.
  EXPECT_GE(open_descriptor_count(), descriptors_before + kUploads);  // each upload holds its file open
  // Destroying the phone closes its connection.
  phone.reset();
  // The connection's end abandons them: no descriptor, no temporary file and no entry is left.
  EXPECT_TRUE(eventually([&] { return open_descriptor_count() <= descriptors_before; }))
      << open_descriptor_count() << " open, " << descriptors_before << " before";
  std::vector<std::string> left;
  // Only the fixture's entries remain, so no temporary file survives.
  for (const auto& entry : std::filesystem::directory_iterator(shared_)) left.push_back(entry.path().filename());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "sub"}));
  // The registry listing runs as a coroutine on the daemon's executor; the future's get blocks the
  // test until it completes.
  auto listed = boost::asio::co_spawn(runtime_->executor(), active_transfer_list(*state_->transfers),
                                      boost::asio::use_future);
  EXPECT_TRUE(listed.get().empty());
}

// Revoke in the middle of an upload: every connection of the device ends, its unfinished
// uploads go with their temporary files and nothing reaches the target; another phone goes
// on, and the revoked one is refused when it comes back.
TEST_F(LanCommandsTest, RevokeEndsTheDevicesConnectionsAndUnfinishedUploads) {
  auto phone = paired_phone("phone-a");
  // A second connection of the same device authenticates with the same secret key.
  auto second = connect("phone-a");
  second->use_secret_key(phone->secret_key());
  ASSERT_TRUE(second->pair());
  auto other = paired_phone("phone-b");
  // 64 chunks of 64 KiB declare 4 MiB, but only 20 are sent, so the upload stays unfinished.
  const std::string chunk(64 * 1024, 'u');
  constexpr std::uint64_t kChunks = 64;
  for (std::uint64_t i = 0; i < 20; ++i) {
    phone->send_binary(upload_frame("big", "big.bin", shared_.string(), chunk, i, kChunks, kChunks * chunk.size()));
  }
  second->send_binary(upload_frame("s", "small.bin", shared_.string(), "first of two", 0, 2, 24));
  other->send_binary(upload_frame("o", "kept.bin", shared_.string(), "first of two", 0, 2, 24));
  // Each PONG follows that connection's frames, so all the chunks have been handled before the
  // revoke.
  ASSERT_TRUE(phone->next_is_pong());
  ASSERT_TRUE(second->next_is_pong());
  ASSERT_TRUE(other->next_is_pong());

  ASSERT_TRUE(revoke_device(*state_, "phone-a").has_value());
  EXPECT_TRUE(phone->messages_until_end());
  EXPECT_TRUE(second->messages_until_end());
  auto temporary_files = [&] {
    return std::ranges::count_if(std::filesystem::directory_iterator(shared_), [](const auto& entry) {
      return entry.path().filename().string().starts_with(".calvenmoor-");
    });
  };
  // The one temporary file left belongs to the other phone's upload "o".
  EXPECT_TRUE(eventually([&] { return temporary_files() == 1; })) << temporary_files() << " temporary files";
  auto listed = boost::asio::co_spawn(runtime_->executor(), active_transfer_list(*state_->transfers),
                                      boost::asio::use_future).get();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].transfer_id, "o");
  EXPECT_FALSE(std::filesystem::exists(shared_ / "big.bin"));
  EXPECT_FALSE(printed("✅ Transfer complete: big.bin"));

  // "second of 2!" is 12 bytes, and with the 12 of "first of two" it makes the declared 24, which
  // completes the upload.
  other->send_binary(upload_frame("o", "kept.bin", shared_.string(), "second of 2!", 1, 2, 24));
  EXPECT_TRUE(other->next_is_pong());
  EXPECT_TRUE(printed("✅ Transfer complete: kept.bin"));

  auto again = connect("phone-a");
  again->use_secret_key(phone->secret_key());
  again->send_handshake();
  // The revoked device is refused at the handshake.
  EXPECT_EQ(again->read_json(), (Json{{"message", "AUTH_CHALLENGE"}, {"type", "ERROR"}}));
}

// One phone's unfinished uploads are bounded on each connection and across its connections:
// past the bound a new upload is refused with a line and nothing is written.
TEST_F(LanCommandsTest, UnfinishedUploadsOfOnePhoneAreBounded) {
  auto phone = paired_phone("phone-a");
  // The ASSERT inside the lambda returns only from the lambda, which returns void.
  auto start_uploads = [&](Phone& on, const std::string& prefix, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string id = prefix + std::to_string(i);
      on.send_binary(upload_frame(id, id + ".bin", shared_.string(), "first of two", 0, 2, 24));
    }
    ASSERT_TRUE(on.next_is_pong());
  };
  auto temporary_files = [&] {
    return std::ranges::count_if(std::filesystem::directory_iterator(shared_), [](const auto& entry) {
      return entry.path().filename().string().starts_with(".calvenmoor-");
    });
  };
  // One past the per-connection bound, so the last upload is refused and its line printed.
  start_uploads(*phone, "a", UNFINISHED_UPLOADS_PER_CONNECTION + 1);
  EXPECT_TRUE(printed(fmt::format("Error handling incoming WebSocket chunk: Too many unfinished uploads on this "
                                  "connection ({})", UNFINISHED_UPLOADS_PER_CONNECTION)));
  // The same phone on further connections, up to its own bound.
  std::vector<std::unique_ptr<Phone>> more;
  // The first connection already holds a full connection's worth of uploads, so these connections
  // try more than the device bound allows. For example, with bounds of 4 and 16, 4 connections try
  // 16 more and 12 of those fit.
  const std::size_t connections = UNFINISHED_UPLOADS_PER_DEVICE / UNFINISHED_UPLOADS_PER_CONNECTION;
  for (std::size_t c = 1; c <= connections; ++c) {
    more.push_back(connect("phone-a"));
    more.back()->use_secret_key(phone->secret_key());
    ASSERT_TRUE(more.back()->pair());
    start_uploads(*more.back(), "c" + std::to_string(c) + "-", UNFINISHED_UPLOADS_PER_CONNECTION);
  }
  EXPECT_TRUE(printed(fmt::format("Error handling incoming WebSocket chunk: Too many unfinished uploads from device "
                                  "phone-a ({})", UNFINISHED_UPLOADS_PER_DEVICE)));
  // Every accepted upload keeps one temporary file, and the total stops at the device bound.
  EXPECT_EQ(temporary_files(), static_cast<long>(UNFINISHED_UPLOADS_PER_DEVICE));
  phone.reset();
  more.clear();
  // Closing all the connections removes every temporary file.
  EXPECT_TRUE(eventually([&] { return temporary_files() == 0; })) << "they end with their connections";
}

}  // namespace
}  // namespace calvenmoor::testing
