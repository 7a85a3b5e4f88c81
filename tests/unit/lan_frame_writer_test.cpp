#include "lan/frame_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calvenmoor {
namespace {

std::vector<std::uint8_t> bytes_of(const boost::asio::const_buffer& buffer) {
  const auto* data = static_cast<const std::uint8_t*>(buffer.data());
  return {data, data + buffer.size()};
}

// Every length form of a server's frame header, for both kinds: a wrong one would make the
// phone read the payload as a different message or wait for bytes that never come.
TEST(FrameWriter, WritesEachLengthFormOfTheHeader) {
  struct Case {
    std::size_t size;
    bool text;
    std::vector<std::uint8_t> header;
  };
  const std::vector<Case> cases = {
      {0, true, {0x81, 0x00}},
      {0, false, {0x82, 0x00}},
      {125, true, {0x81, 0x7D}},
      {126, false, {0x82, 0x7E, 0x00, 0x7E}},
      {65535, true, {0x81, 0x7E, 0xFF, 0xFF}},
      {65536, false, {0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
      {524'288 * 2 + 700, true, {0x81, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02, 0xBC}},
  };
  FrameWriter writer;
  for (const auto& c : cases) {
    const std::string payload(c.size, 'x');
    const FrameWriter::Message message{c.text, payload};
    const auto buffers = writer.gather({&message, 1});
    ASSERT_EQ(buffers.size(), 2u) << c.size;
    EXPECT_EQ(bytes_of(buffers[0]), c.header) << c.size << (c.text ? " text" : " binary");
    EXPECT_EQ(buffers[1].size(), c.size) << c.size;
    if (c.size > 0) {
      EXPECT_EQ(buffers[1].data(), payload.data()) << c.size;
    }
  }
}

// Several messages go out in their order, each header before its own payload; past the most a
// write takes, the rest is left for the next write.
TEST(FrameWriter, GathersUpToFourMessagesInOrder) {
  const std::vector<std::string> payloads = {"a", std::string(200, 'b'), "", "dd", "e"};
  std::vector<FrameWriter::Message> messages;
  for (std::size_t i = 0; i < payloads.size(); ++i) messages.push_back({i % 2 == 0, payloads[i]});
  FrameWriter writer;
  const auto buffers = writer.gather(messages);
  ASSERT_EQ(buffers.size(), 2 * FrameWriter::kMaxMessages);
  const std::vector<std::vector<std::uint8_t>> headers = {
      {0x81, 0x01}, {0x82, 0x7E, 0x00, 0xC8}, {0x81, 0x00}, {0x82, 0x02}};
  for (std::size_t i = 0; i < FrameWriter::kMaxMessages; ++i) {
    EXPECT_EQ(bytes_of(buffers[2 * i]), headers[i]) << i;
    EXPECT_EQ(buffers[2 * i + 1].size(), payloads[i].size()) << i;
    if (!payloads[i].empty()) {
      EXPECT_EQ(buffers[2 * i + 1].data(), payloads[i].data()) << i;
    }
  }
}

// The library's close frame starts the closing deadline; its other writes (the HTTP answer,
// pings, pongs) must not, and neither may the rest of a frame that a short write cut.
TEST(FrameWriter, KnowsTheLibrarysCloseFrame) {
  struct Case {
    const char* name;
    std::vector<std::string> buffers;
    bool close;
  };
  const std::vector<Case> cases = {
      {"close without a code", {std::string("\x88\x00", 2)}, true},
      {"close with a code", {std::string("\x88\x02\x03\xE8", 4)}, true},
      {"close behind an empty buffer", {"", std::string("\x88\x00", 2)}, true},
      {"ping", {std::string("\x89\x00", 2)}, false},
      {"pong", {std::string("\x8A\x00", 2)}, false},
      {"opening handshake's answer", {"HTTP/1.1 101 Switching Protocols\r\n"}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    std::vector<boost::asio::const_buffer> buffers;
    for (const auto& piece : c.buffers) buffers.push_back(boost::asio::buffer(piece));
    FrameWriter writer;
    EXPECT_EQ(writer.starts_close_frame(buffers), c.close) << c.name;
  }
}

TEST(FrameWriter, ARestAfterAShortWriteIsNoCloseFrame) {
  // A pong's payload that happens to begin with 0x88, written after its header went short.
  const std::string rest("\x88\x00", 2);
  const auto buffers = boost::asio::buffer(rest);
  FrameWriter writer;
  writer.library_wrote(true);
  EXPECT_TRUE(writer.library_frame_continues());
  EXPECT_FALSE(writer.starts_close_frame(buffers));
  writer.library_wrote(false);
  EXPECT_FALSE(writer.library_frame_continues());
  EXPECT_TRUE(writer.starts_close_frame(buffers));
}

}  // namespace
}  // namespace calvenmoor
