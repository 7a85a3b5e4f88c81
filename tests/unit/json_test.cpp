/*
 * Table and example tests for the JSON helpers: compact output, strict versus lenient parsing, the
 * depth limit on duplicate-key checks, the string_member and has_type lookups, and lossy UTF-8
 * conversion with its validity check.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace calvenmoor {
namespace {

TEST(Json, CompactTextSortsGenericKeysAndKeepsRecordOrder) {
  Json generic = {{"zeta", 1}, {"alpha", "é/\"\\\n"}};
  // Generic keys come out sorted, so alpha precedes zeta. The quote, backslash and newline are
  // escaped, while é and the slash are written as they are.
  EXPECT_EQ(to_compact_text(generic), "{\"alpha\":\"é/\\\"\\\\\\n\",\"zeta\":1}");
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = 2;
  // OrderedJson keeps insertion order, so zeta stays first.
  EXPECT_EQ(to_compact_text(record), R"({"zeta":1,"alpha":2})");
}

TEST(Json, StrictParseRefusesWhatTheLenientOneAllows) {
  struct Case {
    std::string text;
    bool strict_ok, lenient_ok;
  };
  // Only repeated keys, even inside an array, separate the two parsers. A byte-order mark,
  // trailing text, a second value, empty text and a leading vertical tab are refused by both.
  const Case cases[] = {
      {R"( {"a":1} )", true, true},
      {"\t\r\n[1]\n", true, true},
      {R"({"a":1,"a":2})", false, true},
      {R"([{"a":1,"a":2}])", false, true},
      {"\xEF\xBB\xBF{}", false, false},
      {R"({"a":1} x)", false, false},
      {R"({"a":1}{})", false, false},
      {"", false, false},
      {"\x0B{}", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_strict(c.text).has_value(), c.strict_ok) << c.text;
    EXPECT_EQ(parse_lenient(c.text).has_value(), c.lenient_ok) << c.text;
  }
}

TEST(Json, DuplicateCheckDepthLimitsWhereRepeatsAreErrors) {
  // Depth counts from 1 at the outer value. With limit 1, the repeat inside "a" (depth 2) is
  // accepted and the last value, 2, wins. With limit 2 it is refused. In [[{...}]] the object sits
  // at depth 3, past the limit, so the repeat is allowed.
  EXPECT_TRUE(parse_strict(R"({"a":{"k":1,"k":2}})", 1));
  EXPECT_EQ(parse_strict(R"({"a":{"k":1,"k":2}})", 1).value()["a"]["k"], 2);
  EXPECT_FALSE(parse_strict(R"({"a":{"k":1,"k":2}})", 2));
  EXPECT_FALSE(parse_strict(R"([{"k":1,"k":2}])", 2));
  EXPECT_TRUE(parse_strict(R"([[{"k":1,"k":2}]])", 2));
}

TEST(Json, StringMemberIsOnlyAStringOfAnObject) {
  const Json object = Json::parse(R"({"name":"x","number":1,"none":null,"list":["name"]})");
  ASSERT_NE(string_member(object, "name"), nullptr);
  EXPECT_EQ(*string_member(object, "name"), "x");
  for (const char* key : {"number", "none", "list", "missing"}) EXPECT_EQ(string_member(object, key), nullptr) << key;
  // Roots that are not objects give nullptr, even an array holding the key's text.
  for (const char* text : {R"(["name"])", R"("name")", "null", "3"}) {
    EXPECT_EQ(string_member(Json::parse(text), "name"), nullptr) << text;
  }
}

TEST(Json, HasTypeMatchesTheWholeStringTypeOnly) {
  EXPECT_TRUE(has_type(Json::parse(R"({"type":"PING"})"), "PING"));
  EXPECT_FALSE(has_type(Json::parse(R"({"type":"PINGS"})"), "PING"));
  EXPECT_FALSE(has_type(Json::parse(R"({"type":"ping"})"), "PING"));
  EXPECT_FALSE(has_type(Json::parse(R"({"type":["PING"]})"), "PING"));
  EXPECT_FALSE(has_type(Json::parse(R"({"kind":"PING"})"), "PING"));
  EXPECT_FALSE(has_type(Json::parse(R"(["PING"])"), "PING"));
}

TEST(Utf8, LossyConversionReplacesEachIllFormedPart) {
  // Each ill-formed part becomes one U+FFFD (EF BF BD): the stray FF gives one, the truncated E2
  // 82 gives one, and the encoded surrogate ED A0 80 gives three. Input counts as valid exactly
  // when conversion leaves it unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x92\xA1", "\xF0\x9F\x92\xA1"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(lossy_utf8(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

}  // namespace
}  // namespace calvenmoor
