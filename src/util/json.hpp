#pragma once
// JSON text rules shared by every module.
//  - Generic values (`Json`, keys sorted) and records (`OrderedJson`, declared order) are
//    written compactly by `to_compact_text`: no white space, only '"', '\' and control
//    characters escaped, everything else as UTF-8.
//  - config.json and trusted_devices.json use `to_pretty_text` (2-space indentation).
//  - `parse_strict` refuses a byte-order mark, a duplicate key anywhere and anything but
//    JSON white space after the value.
//  - Both parsers refuse values nested deeper than `kMaxJsonDepth` containers, so that a
//    hostile message cannot make the parser allocate without bound (a 16 MiB run of "["
//    would otherwise cost over a gigabyte).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace calvenmoor {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kMaxJsonDepth = 128;

std::string to_compact_text(const Json& value);
std::string to_compact_text(const OrderedJson& value);
std::string to_pretty_text(const OrderedJson& value);

// Parses one JSON value under the strict rules above; the error says what was wrong.
// Duplicate keys are refused in objects nested at most `duplicate_check_depth` containers
// deep (1: the value itself; 2: also objects directly inside it); deeper objects keep the
// later value of a repeated key, as maps of the records allow.
std::expected<Json, std::string> parse_strict(std::string_view text, int duplicate_check_depth = 1 << 30);

// Parses one JSON value the lenient way: duplicate keys keep the last value. Still only
// JSON white space may surround it.
std::expected<Json, std::string> parse_lenient(std::string_view text);

// The member `key` of `object` when it is a string; nullptr when `object` is not an object or
// the member is missing or of another type.
const std::string* string_member(const Json& object, std::string_view key);

// How a value is named where a value of another type was expected: its kind, with its text
// for scalars (string "a", integer `5`, boolean `true`, null, sequence, map).
std::string describe_value(const Json& value);

// True when `message` is an object whose "type" member is the string `type`.
bool has_type(const Json& message, std::string_view type);

}  // namespace calvenmoor
