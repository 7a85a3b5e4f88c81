/*
 * Wraps nlohmann::json reading and writing. Both parsers refuse a leading byte-order mark, and
 * input nested too deeply by a cheap bracket scan, before the library parses without exceptions.
 * parse_strict also watches parse events to catch repeated keys. string_member and has_type read
 * string members without throwing.
 */
#include "util/json.hpp"

#include <set>
#include <vector>

namespace calvenmoor {
namespace {

// By default dump throws on invalid UTF-8; replace writes U+FFFD instead, so writing never fails
// on bad text.
constexpr auto kReplaceInvalid = nlohmann::json::error_handler_t::replace;

bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

// True when brackets outside strings open more than `limit` containers at once.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  // A backslash inside a string skips the next character, so an escaped quote does not end the
  // string.
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 128, the 129th bracket open at once returns true without reading further.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Depth never goes below zero, so stray closers cannot make room for deeper nesting.
      --depth;
    }
  }
  return false;
}

constexpr const char* kTooDeep = "JSON value nested too deeply";

}  // namespace

std::string to_compact_text(const Json& value) { return value.dump(-1, ' ', false, kReplaceInvalid); }

std::string to_compact_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, kReplaceInvalid);
}

std::string to_pretty_text(const OrderedJson& value) { return value.dump(2, ' ', false, kReplaceInvalid); }

std::expected<Json, std::string> parse_strict(std::string_view text, int duplicate_check_depth) {
  if (starts_with_bom(text)) return std::unexpected("byte-order mark before the JSON value");
  // The scan runs before parsing, so deep input is refused before the library allocates for it.
  if (nested_deeper_than(text, kMaxJsonDepth)) return std::unexpected(kTooDeep);
  // One entry per open container; arrays hold no keys but count for the depth.
  std::vector<std::set<std::string>> open_containers;
  bool duplicate = false;
  auto watch_keys = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        open_containers.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open_containers.empty()) open_containers.pop_back();
        break;
      case Json::parse_event_t::key:
        // The size of open_containers is the depth: for {"a":{"b":1,"b":2}} with
        // duplicate_check_depth 1, the key "b" is seen at size 2, so it is not checked.
        if (!open_containers.empty() && std::ssize(open_containers) <= duplicate_check_depth &&
            !open_containers.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  // A syntax error, empty input or trailing text yields a discarded value rather than an
  // exception.
  Json value = Json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected("not a single JSON value");
  // The flag is read only after the whole parse, so a syntax error is reported ahead of a
  // duplicate.
  if (duplicate) return std::unexpected("duplicate key in a JSON object");
  return value;
}

std::expected<Json, std::string> parse_lenient(std::string_view text) {
  if (starts_with_bom(text)) return std::unexpected("byte-order mark before the JSON value");
  if (nested_deeper_than(text, kMaxJsonDepth)) return std::unexpected(kTooDeep);
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected("not a single JSON value");
  return value;
}

const std::string* string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto member = object.find(key);
  return member == object.end() ? nullptr : member->get_ptr<const std::string*>();
}

bool has_type(const Json& message, std::string_view type) {
  const std::string* member = string_member(message, "type");
  return member != nullptr && *member == type;
}

// Every type not listed, objects and also binary or discarded values, is named "map".
std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

}  // namespace calvenmoor
