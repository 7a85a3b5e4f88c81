#pragma once
// The page's calls as the bridge posts them: one message holds the calls that one task of the
// page made without arguments (the polled reads), or one call with arguments, and one reply
// holds each call's outcome in order. A call without arguments names the tag of the reply the
// page holds for it; when the new reply is the same text, its outcome is a mark and the page
// answers with what it holds, so an unchanged reply is neither sent nor parsed again.
//
// Message: [{"cmd": <text>, "args": <object, absent or null for none>, "held": <tag>?}, ...]
// Reply: [<outcome>, ...], each {"ok": <the reply>, "tag": <tag>?}, {"same": true} or
// {"error": <text>}.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace calvenmoor::shell {

struct PageCall {
  std::string command;
  Json args;                          // an object
  std::optional<std::uint64_t> held;  // the tag of the reply the page holds, for a call without arguments
  bool polled() const { return args.empty(); }
};

// The calls of one message, each one or the error that answers it ("malformed call..."); the
// error of the whole message when it is not a list.
std::expected<std::vector<std::expected<PageCall, std::string>>, std::string> parse_page_calls(
    std::string_view message);

// Per page: the last reply sent for each call without arguments, with its tag.
class ReplyMemo {
 public:
  // The outcome of `call` as the reply holds it; a reply that is sent whole is remembered.
  std::string outcome(const PageCall& call, const std::expected<std::string, std::string>& result);

 private:
  struct Sent {
    std::uint64_t tag;
    std::string text;
  };
  std::map<std::string, Sent, std::less<>> sent_;
  std::uint64_t next_tag_ = 1;
};

// The reply of one message: the outcomes in call order.
std::string page_reply(const std::vector<std::string>& outcomes);

}  // namespace calvenmoor::shell
