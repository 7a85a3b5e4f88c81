/*
 * Reads one bridge message into calls and builds the outcomes of its reply. A message that is not
 * a JSON list fails whole; each item is read on its own, so a bad item answers only itself.
 * ReplyMemo::outcome is called per call when replying, and page_reply joins the outcomes in call
 * order.
 */
#include "shell/page_calls.hpp"

namespace calvenmoor::shell {
namespace {

std::expected<PageCall, std::string> read_call(const Json& item) {
  const std::string* command = string_member(item, "cmd");
  if (command == nullptr) return std::unexpected(std::string("malformed call"));
  // An absent args and a null args both become an empty object, which makes the call polled.
  Json args = item.value("args", Json::object());
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) return std::unexpected(std::string("malformed call: arguments must be an object"));
  PageCall call{*command, std::move(args), std::nullopt};
  auto held = item.find("held");
  if (call.polled() && held != item.end() && held->is_number_unsigned()) call.held = held->get<std::uint64_t>();
  return call;
}

}  // namespace

std::expected<std::vector<std::expected<PageCall, std::string>>, std::string> parse_page_calls(
    std::string_view message) {
  auto parsed = parse_lenient(message);
  if (!parsed || !parsed->is_array()) return std::unexpected(std::string("malformed call"));
  std::vector<std::expected<PageCall, std::string>> calls;
  calls.reserve(parsed->size());
  for (const Json& item : *parsed) calls.push_back(read_call(item));
  return calls;
}

std::string ReplyMemo::outcome(const PageCall& call, const std::expected<std::string, std::string>& result) {
  if (!result) return to_compact_text(Json{{"error", result.error()}});
  if (!call.polled()) return "{\"ok\":" + *result + "}";
  auto it = sent_.find(call.command);
  // Example: with tag 3 and text [1] remembered, held 3 and result [1] give the mark; held 2 gives
  // the whole text under the next tag.
  if (it != sent_.end() && call.held == it->second.tag && it->second.text == *result) return "{\"same\":true}";
  const std::uint64_t tag = next_tag_++;
  if (it == sent_.end()) {
    sent_.emplace(call.command, Sent{tag, *result});
  } else {
    it->second = Sent{tag, *result};
  }
  return "{\"ok\":" + *result + ",\"tag\":" + std::to_string(tag) + "}";
}

std::string page_reply(const std::vector<std::string>& outcomes) {
  std::string reply = "[";
  for (const auto& outcome : outcomes) {
    if (reply.size() > 1) reply += ',';
    reply += outcome;
  }
  return reply + "]";
}

}  // namespace calvenmoor::shell
