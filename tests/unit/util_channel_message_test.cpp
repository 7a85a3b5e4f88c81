#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "util/channel_message.hpp"

namespace calvenmoor {
namespace {

std::string buffer_of(std::size_t capacity) {
  std::string buffer;
  buffer.reserve(capacity);
  return buffer;
}

// A message made from a producer's buffers hands its buffer back once it is gone, whether it
// was sent, dropped or overwritten; a copy keeps a buffer of its own; at most `kept` wait.
TEST(MessageBuffers, MessagesHandTheirBuffersBack) {
  auto buffers = std::make_shared<MessageBuffers>(2);
  EXPECT_EQ(buffers->take().capacity(), std::string().capacity());  // none spare yet
  {
    ChannelMessage sent(ChannelMessage::Kind::text, buffer_of(1 << 20), buffers);
    sent.payload.assign("chunk");
    ChannelMessage moved = std::move(sent);
    const ChannelMessage copy = moved;  // a copy goes back nowhere
    EXPECT_EQ(copy.payload, "chunk");
    EXPECT_EQ(copy.home, nullptr);
    moved = ChannelMessage(ChannelMessage::Kind::text, buffer_of(2 << 20), buffers);  // the first goes back
    const std::string first = buffers->take();
    EXPECT_GE(first.capacity(), std::size_t{1} << 20);
    EXPECT_TRUE(first.empty());
  }
  const std::string second = buffers->take();  // the second went back when `moved` ended
  EXPECT_GE(second.capacity(), std::size_t{2} << 20);

  for (int i = 0; i < 3; ++i) ChannelMessage(ChannelMessage::Kind::binary, buffer_of(4096), buffers);
  EXPECT_GE(buffers->take().capacity(), 4096u);
  EXPECT_GE(buffers->take().capacity(), 4096u);
  EXPECT_LT(buffers->take().capacity(), 4096u);  // the third was freed
}

}  // namespace
}  // namespace calvenmoor
