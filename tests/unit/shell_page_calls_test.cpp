// The page's messages of calls and their replies: which calls a message holds, and when a
// polled call's reply crosses whole or as the mark that the page's held reply stands.
#include <gtest/gtest.h>

#include "shell/page_calls.hpp"

namespace calvenmoor::shell {
namespace {

TEST(PageCalls, ReadsEachCallOfAMessage) {
  auto calls = parse_page_calls(
      R"([{"cmd":"get_peers","held":7},{"cmd":"get_session_pin","args":null},)"
      R"({"cmd":"revoke_device","args":{"deviceId":"d1"},"held":3},{"args":{}},{"cmd":"x","args":"text"}])");
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 5u);
  ASSERT_TRUE((*calls)[0]);
  EXPECT_EQ((*calls)[0]->command, "get_peers");
  EXPECT_EQ((*calls)[0]->held, 7u);
  EXPECT_TRUE((*calls)[0]->polled());
  ASSERT_TRUE((*calls)[1]);
  EXPECT_EQ((*calls)[1]->args, Json::object());
  EXPECT_EQ((*calls)[1]->held, std::nullopt);
  ASSERT_TRUE((*calls)[2]);
  EXPECT_EQ((*calls)[2]->args, (Json{{"deviceId", "d1"}}));
  EXPECT_EQ((*calls)[2]->held, std::nullopt);  // only a call without arguments holds a reply
  EXPECT_FALSE((*calls)[2]->polled());
  ASSERT_FALSE((*calls)[3]);
  EXPECT_EQ((*calls)[3].error(), "malformed call");
  ASSERT_FALSE((*calls)[4]);
  EXPECT_EQ((*calls)[4].error(), "malformed call: arguments must be an object");
}

TEST(PageCalls, RefusesAMessageThatIsNotAList) {
  for (const char* message : {"", "{\"cmd\":\"get_peers\"}", "[", "null"}) {
    auto calls = parse_page_calls(message);
    ASSERT_FALSE(calls) << message;
    EXPECT_EQ(calls.error(), "malformed call");
  }
}

PageCall polled(std::optional<std::uint64_t> held) { return PageCall{"get_peers", Json::object(), held}; }

TEST(ReplyMemo, AnUnchangedReplyCrossesAsAMarkOnlyWhereThePageHoldsIt) {
  ReplyMemo memo;
  const std::string peers = R"([{"device_id":"d1"}])";
  EXPECT_EQ(memo.outcome(polled(std::nullopt), peers), R"({"ok":[{"device_id":"d1"}],"tag":1})");
  EXPECT_EQ(memo.outcome(polled(1), peers), R"({"same":true})");
  EXPECT_EQ(memo.outcome(polled(1), peers), R"({"same":true})");
  // A page that holds nothing (it loaded again) or another tag gets the reply whole.
  EXPECT_EQ(memo.outcome(polled(std::nullopt), peers), R"({"ok":[{"device_id":"d1"}],"tag":2})");
  EXPECT_EQ(memo.outcome(polled(1), peers), R"({"ok":[{"device_id":"d1"}],"tag":3})");
  // A changed reply crosses whole; an error is no reply and leaves what the page holds.
  EXPECT_EQ(memo.outcome(polled(3), "[]"), R"({"ok":[],"tag":4})");
  EXPECT_EQ(memo.outcome(polled(4), std::unexpected(std::string("busy \"now\""))), R"({"error":"busy \"now\""})");
  EXPECT_EQ(memo.outcome(polled(4), "[]"), R"({"same":true})");
  // Each command has its own.
  EXPECT_EQ(memo.outcome(PageCall{"get_session_pin", Json::object(), 4}, "[]"), R"({"ok":[],"tag":5})");
}

TEST(ReplyMemo, ACallWithArgumentsAlwaysCrossesWhole) {
  ReplyMemo memo;
  PageCall revoke{"revoke_device", Json{{"deviceId", "d1"}}, std::nullopt};
  EXPECT_EQ(memo.outcome(revoke, "null"), R"({"ok":null})");
  EXPECT_EQ(memo.outcome(revoke, "null"), R"({"ok":null})");
}

TEST(PageCalls, TheReplyIsTheOutcomesInCallOrder) {
  EXPECT_EQ(page_reply({}), "[]");
  auto reply = parse_lenient(page_reply({R"({"ok":[1],"tag":1})", R"({"same":true})", R"({"error":"x"})"}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, Json::parse(R"([{"ok":[1],"tag":1},{"same":true},{"error":"x"}])"));
}

}  // namespace
}  // namespace calvenmoor::shell
