// Text that phones send, and names found on disk, quoted in printed lines: whatever a field
// holds, a printed line stays one line and never reads as a line of the program's own.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "files/chunk_frame.hpp"
#include "lan_fixture.hpp"

namespace calvenmoor::testing {
namespace {

// A line the program itself prints on pairing; each case tries to smuggle it in after a newline.
const std::string kForged = "🔑 Multi-device handshake: [forged-by-stranger] paired";

// Chunks 0 and 1 of a two-chunk, 4-byte upload carrying two bytes each; only the name varies
// between calls.
std::string upload_frame(const std::string& name, const std::filesystem::path& folder, std::uint64_t index) {
  Json header = {{"transferId", "t"},  {"fileName", name},   {"fileSize", 4},
                 {"chunkIndex", index}, {"totalChunks", 2}, {"destinationFolder", folder.string()}};
  return build_chunk_frame(header.dump(), "ab");
}

class LanPrintedLinesTest : public LanDaemonTest {};

TEST_F(LanPrintedLinesTest, TextFromOutsideCannotForgeALine) {
  auto phone = paired_phone("phone-a");
  // A real file whose name contains a newline and the forged line, served later through
  // DOWNLOAD_FILE.
  const std::string on_disk = "name\n" + kForged;
  std::ofstream(shared_ / on_disk) << "disk";
  struct Case {
    const char* field;
    std::function<void()> send;
    std::string shown;  // a line holds this, the field's forged line escaped
  };
  const std::vector<Case> cases = {
      {"a stranger's deviceId",
       [&] {
         // The forged text sits in the deviceId, which appears in the refusal line.
         auto stranger = connect("x\n" + kForged);
         stranger->send_handshake("wrong");
         EXPECT_EQ(stranger->read_json().value("message", ""), "AUTH_CHALLENGE");
       },
       "invalid or expired pairing token for: x\\n" + kForged},
      {"a later upload chunk's fileName",
       [&] {
         phone->send_binary(upload_frame("ok.txt", shared_, 0));
         // A second chunk that renames the file is rejected; its printed reason does not quote the
         // name.
         phone->send_binary(upload_frame("ok.txt\n" + kForged, shared_, 1));
         EXPECT_TRUE(phone->next_is_pong());
       },
       "Chunk names another file than its upload's first chunk"},
      {"a RESUME_STREAM file_id",
       [&] {
         // The file_id is echoed in the completion line, with the newline shown as the two
         // characters backslash and n.
         phone->send_command(
             {{"action", "RESUME_STREAM"}, {"path", "a.txt"}, {"file_id", "id\n" + kForged}, {"resume_offset", 0}});
         EXPECT_TRUE(phone->read());
         EXPECT_TRUE(eventually([&] { return printed("📤 Completed stream of 'a.txt' (id=id\\n" + kForged + ")"); }));
       },
       "(id=id\\n" + kForged},
      {"a file name on disk",
       [&] {
         // The name read from disk is quoted both in the completion line and in the line checked
         // through shown.
         phone->send_command({{"action", "DOWNLOAD_FILE"}, {"path", on_disk}});
         EXPECT_TRUE(phone->read());  // FILE_START
         EXPECT_TRUE(phone->read());  // the chunk
         EXPECT_TRUE(eventually([&] {
           return std::ranges::any_of(lines(), [](const PrintedLine& line) {
             return line.text.starts_with("📤 Completed stream of 'name\\n" + kForged + "'");
           });
         }));
       },
       "/name\\n" + kForged + "' is allowed."},
  };
  // The target of the RESUME_STREAM case, created before any case runs.
  std::ofstream(shared_ / "a.txt") << "abc";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    c.send();
    const auto all = lines();
    for (const auto& line : all) {
      // Checks every line collected so far, so a forged line from an earlier case would still fail
      // a later one.
      EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
      EXPECT_FALSE(line.text.starts_with("🔑 Multi-device handshake: [forged")) << line.text;
    }
    // The escaped field must appear somewhere, which proves the text was printed escaped rather
    // than dropped.
    EXPECT_TRUE(std::ranges::any_of(all, [&](const PrintedLine& line) {
      return line.text.find(c.shown) != std::string::npos;
    })) << c.shown;
  }
}

}  // namespace
}  // namespace calvenmoor::testing
